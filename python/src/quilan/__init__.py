"""Python access to the quilan library: element trees, calls to storage
servers over HTTP, HTTPS, QLP and QLP-S, a scripted server for tests
(quilan.vorn) and the cache-appliance admin client (quilan.appliance).

The library is linked into the extension statically; the interpreter lock
is released during every blocking call. A Server handle is used by one
call at a time: one thread's (open one per thread), or one awaited
ainvoke's on an asyncio event loop (open one per concurrent call)."""

from collections.abc import MutableMapping

from ._errors import (ApiError, AuthError, BadReplyError, ConnectError, Error, ParseError,
                      TimeoutError, TLSError)
from ._quilan import Attributes, Element, Server, library_version, parse

from . import _aio, appliance, vorn  # noqa: E402 - they use the classes above

MutableMapping.register(Attributes)
Server.ainvoke = _aio.ainvoke
Server.ainvoke_elem = _aio.ainvoke_elem

__all__ = [
    "ApiError", "Attributes", "AuthError", "BadReplyError", "ConnectError", "Element", "Error",
    "ParseError", "Server", "TLSError", "TimeoutError", "appliance", "library_version", "parse",
    "vorn",
]
