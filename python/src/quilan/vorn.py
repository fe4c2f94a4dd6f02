"""A scripted storage server for tests, on the library's server framework.

An Application holds handlers registered from Python functions with their
schemas; ``execute`` runs one request document and returns the reply
document, and ``serve`` answers HTTP on a loopback port on a thread of its
own::

    app = quilan.vorn.Application()

    @app.api("volume-size", inputs=["volume"], outputs=[Field("size", "integer")])
    def volume_size(request):
        return {"size": 42}

    with app.serve(users={"admin": "secret"}) as srv:
        with quilan.Server("127.0.0.1", port=srv.port, transport="http",
                           user="admin", password="secret") as s:
            s.invoke("volume-size", volume="v1")
"""

from __future__ import annotations

import base64
import http.server
import socket
import sys
import threading
from typing import Any, Callable, Iterable, Mapping, Optional, Sequence, Tuple, Union

from . import _quilan
from ._errors import ApiError
from ._quilan import Element

__all__ = ["Application", "Field", "Request", "Serving", "INTERNAL_ERROR"]

#: The error number of a handler that raised something other than ApiError.
INTERNAL_ERROR = 13114

_TYPES = {
    "string": 0,
    "integer": _quilan.VORN_F_INTEGER | _quilan.VORN_F_VALIDATE,
    "boolean": _quilan.VORN_F_BOOLEAN | _quilan.VORN_F_VALIDATE,
}


class Field:
    """One element of an API's schema: its name, its type ("string",
    "integer" or "boolean"), and whether it may be absent (optional) or
    must not be empty (nonempty, inputs only)."""

    def __init__(self, name: str, type: str = "string", *, optional: bool = False,
                 nonempty: bool = False) -> None:
        if type not in _TYPES:
            raise ValueError(f"unknown field type {type!r} (string, integer or boolean)")
        self.name = name
        self.type = type
        self.optional = optional
        self.nonempty = nonempty

    def _record(self, output: bool) -> Tuple[str, str, int]:
        flags = _TYPES[self.type] if not output else 0
        if output:
            flags |= _quilan.VORN_F_OUTPUT
        if self.optional:
            flags |= _quilan.VORN_F_OPTIONAL
        if self.nonempty and not output:
            flags |= _quilan.VORN_F_NONEMPTY
        return (self.name, self.type, flags)

    def __repr__(self) -> str:
        return f"Field({self.name!r}, {self.type!r}, optional={self.optional})"


FieldSpec = Union[str, Field]


def _field(spec: FieldSpec) -> Field:
    return spec if isinstance(spec, Field) else Field(spec)


class Request:
    """One call as a handler sees it: the API name, the user, the peer's
    address, the call element (``inputs``) and the results element to fill
    (``result``). Both elements are valid only while the handler runs."""

    def __init__(self, api: str, inputs: Element, result: Element, user: str,
                 remote_address: str) -> None:
        self.api = api
        self.inputs = inputs
        self.result = result
        self.user = user
        self.remote_address = remote_address

    def get(self, name: str, default: Optional[str] = None) -> Optional[str]:
        """The text of the first input named name, or default."""
        child = self.inputs.find(name)
        if child is None:
            return default
        return child.text if child.text is not None else ""

    def __getitem__(self, name: str) -> str:
        value = self.get(name)
        if value is None:
            raise KeyError(name)
        return value


Handler = Callable[[Request], Optional[Mapping[str, Any]]]


def _dispatcher(api: str, handler: Handler) -> Callable[..., Optional[Tuple[int, str]]]:
    def dispatch(inputs: Element, result: Element, user: str,
                 remote: str) -> Optional[Tuple[int, str]]:
        try:
            outputs = handler(Request(api, inputs, result, user, remote))
            if outputs is not None:
                for name, value in outputs.items():
                    result.add(name.replace("_", "-"), value)
        except ApiError as e:
            return (e.errno, e.reason)
        except Exception as e:  # a handler's fault is the call's failure
            return (INTERNAL_ERROR, f"{type(e).__name__}: {e}")
        return None

    return dispatch


class Application:
    """A server instance of the framework with Python handlers.

    namespace: the API namespace; version: the highest (major, minor)
    served; strict: outputs are checked against the schema too;
    authorize(api, user): None or True allows a call, False refuses it
    (error 13003), (errno, reason) refuses it with those."""

    def __init__(self, namespace: str = "quilan-python", *, version: Tuple[int, int] = (1, 0),
                 dtd_uri: str = "file:/etc/quilan_dorvan.dtd", strict: bool = False,
                 authorize: Optional[Callable[[str, str], Any]] = None) -> None:
        self._server = _quilan._VornServer(namespace, dtd_uri, tuple(version), strict, authorize)

    def add(self, name: str, handler: Handler, inputs: Iterable[FieldSpec] = (),
            outputs: Iterable[FieldSpec] = ()) -> None:
        """Registers handler for API name. The handler gets a Request and
        returns None or a mapping of outputs (values as for Server.invoke);
        it fails the call by raising quilan.ApiError(reason, errno)."""
        fields = [_field(f)._record(False) for f in inputs]
        fields += [_field(f)._record(True) for f in outputs]
        self._server.add_api(name, fields, _dispatcher(name, handler))

    def api(self, name: str, inputs: Iterable[FieldSpec] = (),
            outputs: Iterable[FieldSpec] = ()) -> Callable[[Handler], Handler]:
        """Decorator form of add."""

        def register(handler: Handler) -> Handler:
            self.add(name, handler, inputs, outputs)
            return handler

        return register

    def execute(self, user: str, request_xml: Union[str, bytes],
                remote_address: str = "") -> str:
        """Runs one request document; the reply document."""
        return self._server.execute(user, request_xml, remote_address)

    def serve(self, *, users: Optional[Mapping[str, str]] = None, host: str = "127.0.0.1",
              port: int = 0) -> "Serving":
        """Answers HTTP POSTs on host:port (0: a free port) on a thread of its
        own until the returned Serving is stopped (a context manager). With
        users, Basic credentials must match one of them (401 otherwise)."""
        return Serving(self, users, host, port)


class _RequestHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30
    server: "_HTTPServer"

    def setup(self) -> None:
        super().setup()
        self.server.track(self.connection, True)

    def finish(self) -> None:
        try:
            super().finish()
        finally:
            self.server.track(self.connection, False)

    def _user(self) -> Optional[str]:
        auth = self.headers.get("Authorization", "")
        user, password = "", ""
        if auth.startswith("Basic "):
            try:
                user, _, password = base64.b64decode(auth[6:]).decode().partition(":")
            except (ValueError, UnicodeDecodeError):
                return None
        users = self.server.users
        if users is not None and users.get(user) != password:
            return None
        return user

    def _send(self, status: int, body: bytes, extra: Sequence[Tuple[str, str]] = ()) -> None:
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self) -> None:  # noqa: N802 - the name http.server calls
        length = self.headers.get("Content-Length")
        if length is None or not length.isdigit():
            self.close_connection = True
            self._send(411, b"")
            return
        body = self.rfile.read(int(length))
        user = self._user()
        if user is None:
            self._send(401, b"", [("WWW-Authenticate", 'Basic realm="quilan"')])
            return
        reply = self.server.app.execute(user, body, self.client_address[0]).encode()
        self._send(200, reply, [("Content-Type", "text/xml; charset=utf-8")])

    def log_message(self, format: str, *args: Any) -> None:
        pass


class _HTTPServer(http.server.ThreadingHTTPServer):
    daemon_threads = False
    block_on_close = True

    def __init__(self, address: Tuple[str, int], app: Application,
                 users: Optional[Mapping[str, str]]) -> None:
        self.app = app
        self.users = dict(users) if users is not None else None
        self._lock = threading.Lock()
        self._connections: set = set()
        super().__init__(address, _RequestHandler)

    def track(self, conn: socket.socket, open_: bool) -> None:
        with self._lock:
            (self._connections.add if open_ else self._connections.discard)(conn)

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A client that went away before its answer (a cancelled call) is
        # no fault of the server's.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)

    def drop_connections(self) -> None:
        with self._lock:
            for conn in self._connections:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


class Serving:
    """An Application answering HTTP on a thread of its own; ``port`` is
    the port it listens on. Leaving the ``with`` block (or ``stop()``)
    stops the thread, closes every connection and waits for the handlers."""

    def __init__(self, app: Application, users: Optional[Mapping[str, str]], host: str,
                 port: int) -> None:
        self._httpd = _HTTPServer((host, port), app, users)
        self.host = host
        self.port: int = self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever,
                                        kwargs={"poll_interval": 0.05},
                                        name=f"quilan.vorn:{self.port}", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        """Stops serving; returns when every handler thread has ended."""
        if self._thread is None:
            return
        self._httpd.shutdown()
        self._thread.join()
        self._thread = None
        self._httpd.drop_connections()
        self._httpd.server_close()

    def __enter__(self) -> "Serving":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()
