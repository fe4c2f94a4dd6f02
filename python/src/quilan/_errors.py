"""The exceptions of the package, one class per group of failure kinds.

Every failure carries the C result's error number (``errno``), its reason
(``reason``), the kind's name (``kind``, as ``qn_kind_name`` gives it) and,
where the server answered, the failed ``results`` element (``results``)."""

from __future__ import annotations

import builtins
from typing import Any, Optional


class Error(Exception):
    """Base of every failure the library reports."""

    def __init__(self, reason: str = "", errno: int = 0, kind: str = "",
                 results: Optional[Any] = None) -> None:
        super().__init__(f"{reason} (errno {errno}, {kind})" if kind else reason)
        self.reason = reason
        self.errno = errno
        self.kind = kind
        self.results = results


class ApiError(Error):
    """The server answered with a failed result (kind ``api``)."""


class ConnectError(Error, builtins.ConnectionError):
    """The host did not resolve, no address took the connection, or the
    connection was lost before the reply was whole."""


class TimeoutError(Error, builtins.TimeoutError):  # noqa: A001 - the package's own
    """A time-out of a wait or the call deadline passed."""


class TLSError(Error):
    """TLS set-up or handshake failed, or the server's certificate did not
    verify or name the host."""


class AuthError(Error):
    """The server refused the credentials."""


class BadReplyError(Error):
    """The reply was malformed (head, framing, HTTP status, document) or
    larger than the largest reply size."""


class ParseError(Error, ValueError):
    """A document given to quilan.parse did not parse."""

    def __init__(self, reason: str) -> None:
        super().__init__(reason, 0, "bad-reply")
        self.args = (reason,)


# Each kind of quilan/errors.h and the class it raises; the others
# (no-memory, invalid, and any kind added later) raise Error itself.
KIND_CLASSES = {
    "api": ApiError,
    "resolve": ConnectError,
    "connect": ConnectError,
    "connection-lost": ConnectError,
    "timed-out": TimeoutError,
    "tls": TLSError,
    "certificate": TLSError,
    "auth": AuthError,
    "bad-reply": BadReplyError,
    "too-large": BadReplyError,
}


def _from_kind(kind: str, errno: int, reason: str, results: Optional[Any]) -> Error:
    """The exception of a failed call (called by the extension)."""
    return KIND_CLASSES.get(kind, Error)(reason, errno, kind, results)

for _cls in (Error, ApiError, ConnectError, TimeoutError, TLSError, AuthError, BadReplyError,
             ParseError):
    _cls.__module__ = "quilan"
