"""Fixtures of the package's tests: test certificates, one quilan-serve for
the session (every listener, the fixture's users, its certificate signed by
a test CA), and loopback peers that misbehave. Every process and socket
started here is stopped at the end, also when a test fails."""

import os
import socket
import subprocess
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List

import pytest

ADMIN, ADMIN_PASSWORD = "admin", "s3cret"
READER, READER_PASSWORD = "reader", "r3ad"


def build_tool(env: str, relative: str) -> str:
    path = os.environ.get(env)
    if not path:
        path = str(Path(__file__).resolve().parents[2] / "build" / relative)
    if not os.path.exists(path):
        pytest.exit(f"{env}: {path} not found (build the project first)", returncode=2)
    return path


@dataclass
class Certs:
    ca: str
    cert: str
    key: str


@pytest.fixture(scope="session")
def certs(tmp_path_factory) -> Certs:
    """A test CA and a server certificate it signed for localhost and
    127.0.0.1."""
    d = tmp_path_factory.mktemp("certs")
    def openssl(*args: str) -> None:
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True, timeout=30)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=quilan test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    (d / "ext.cnf").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                               "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-out", "server.pem", "-extfile", "ext.cnf")
    return Certs(str(d / "ca.pem"), str(d / "server.pem"), str(d / "server.key"))


class ServeProcess:
    """quilan-serve on free loopback ports; ports["http"] and so on."""

    def __init__(self, binary: str, args: List[str], workdir: Path) -> None:
        self.err_path = workdir / "serve.err"
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([binary, *args], stdout=subprocess.PIPE, stderr=err)
        self.ports: Dict[str, int] = {}
        # The one line naming the ports, or the end of the output.
        timer = threading.Timer(10, self.proc.kill)
        timer.start()
        line = self.proc.stdout.readline().decode()
        timer.cancel()
        if not line.startswith("ports "):
            self.stop()
            raise RuntimeError(f"quilan-serve did not start: {self.err_path.read_text()}")
        for item in line.split()[1:]:
            name, _, port = item.partition("=")
            self.ports[name] = int(port)

    def stop(self) -> int:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        return self.proc.returncode


@pytest.fixture(scope="session")
def serve(tmp_path_factory, certs):
    d = tmp_path_factory.mktemp("serve")
    users = d / "users"
    users.write_text(f"{ADMIN}:{ADMIN_PASSWORD}:admin\n{READER}:{READER_PASSWORD}:readonly\n")
    users.chmod(0o600)
    server = ServeProcess(build_tool("QN_SERVE", "tools/serve/quilan-serve"),
                          ["--users", str(users), "--cert", certs.cert, "--key", certs.key,
                           "--read-timeout", "3000", "--login-delay", "0", "--workers", "4",
                           "--loops", "2"], d)
    yield server
    assert server.stop() == 0, server.err_path.read_text()


@pytest.fixture(scope="session")
def invoke_binary() -> str:
    return build_tool("QN_INVOKE", "tools/invoke/quilan-invoke")


class LoopbackPeer:
    """Listens on loopback and hands each connection to answer() on its
    accepting thread; accepted is set once answer() took a connection."""

    def __init__(self) -> None:
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.answer(conn)
            self.accepted.set()

    def answer(self, conn: socket.socket) -> None:
        raise NotImplementedError

    def close(self) -> None:
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join(5)


class SilentPeer(LoopbackPeer):
    """Accepts and never sends a byte."""

    def __init__(self) -> None:
        self.conns: List[socket.socket] = []
        super().__init__()

    def answer(self, conn: socket.socket) -> None:
        self.conns.append(conn)

    def close(self) -> None:
        super().close()
        for c in self.conns:
            c.close()


@pytest.fixture
def silent_peer():
    peer = SilentPeer()
    yield peer
    peer.close()


class ScriptedPeer(LoopbackPeer):
    """Answers every connection with the same bytes, then closes it."""

    def __init__(self, reply: bytes) -> None:
        self.reply = reply
        super().__init__()

    def answer(self, conn: socket.socket) -> None:
        with conn:
            conn.settimeout(5)
            try:
                conn.recv(65536)
                conn.sendall(self.reply)
            except OSError:
                pass


@pytest.fixture
def scripted_peer():
    peers: List[ScriptedPeer] = []

    def make(reply: bytes) -> ScriptedPeer:
        peers.append(ScriptedPeer(reply))
        return peers[-1]

    yield make
    for p in peers:
        p.close()


def closed_port() -> int:
    """A loopback port nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def admin_server(serve):
    """A factory of handles to the session's server as the admin user."""
    import quilan

    def make(transport: str = "http", **kwargs) -> "quilan.Server":
        settings = dict(port=serve.ports[transport], transport=transport, user=ADMIN,
                        password=ADMIN_PASSWORD, timeout=5)
        settings.update(kwargs)
        return quilan.Server("127.0.0.1", **settings)

    return make
