"""Every exception class from a real failure of its kind, each with the C
result's errno, reason and kind."""

import builtins
import time

import pytest

import quilan
from conftest import ADMIN_PASSWORD, closed_port


def test_api_error_carries_the_failed_result(admin_server):
    with admin_server("http") as s, pytest.raises(quilan.ApiError) as caught:
        s.invoke("volume-resize", volume="none", new_size=2)
    e = caught.value
    assert (e.errno, e.reason, e.kind) == (13042, "No such volume: none", "api")
    assert e.results.attrs["errno"] == "13042"


def test_auth_error(admin_server):
    with admin_server("http", password="wrong") as s, pytest.raises(quilan.AuthError) as caught:
        s.invoke("server-version")
    assert (caught.value.errno, caught.value.kind) == (13002, "auth")


def test_connect_error_for_a_refused_connection():
    with quilan.Server("127.0.0.1", port=closed_port(), transport="http", timeout=2) as s:
        with pytest.raises(quilan.ConnectError) as caught:
            s.invoke("server-version")
    assert isinstance(caught.value, builtins.ConnectionError)
    assert (caught.value.errno, caught.value.kind) == (111, "connect")


def test_deadline_against_a_silent_peer(silent_peer):
    with quilan.Server("127.0.0.1", port=silent_peer.port, transport="http", timeout=10,
                       deadline=0.3) as s:
        start = time.monotonic()
        with pytest.raises(quilan.TimeoutError) as caught:
            s.invoke("server-version")
        elapsed = time.monotonic() - start
    assert isinstance(caught.value, builtins.TimeoutError)
    assert (caught.value.errno, caught.value.kind) == (60, "timed-out")
    assert "deadline of 300 ms" in caught.value.reason
    assert 0.25 <= elapsed < 2.0


@pytest.mark.parametrize("transport", ["https", "qlps"])
def test_tls_error_when_the_certificate_does_not_verify(admin_server, transport):
    # The system's CAs do not know the test CA.
    with admin_server(transport) as s, pytest.raises(quilan.TLSError) as caught:
        s.invoke("server-version")
    assert caught.value.kind == "certificate"
    assert "certificate verification" in caught.value.reason


def test_tls_error_for_a_handshake_with_a_plain_server(serve, certs):
    with quilan.Server("127.0.0.1", port=serve.ports["http"], transport="https",
                       ca_file=certs.ca, timeout=2) as s:
        with pytest.raises(quilan.TLSError) as caught:
            s.invoke("server-version")
    assert caught.value.kind == "tls"


def test_insecure_skips_the_check(admin_server):
    with admin_server("https", insecure=True) as s:
        assert s.invoke("server-version").attrs["status"] == "passed"


def test_bad_reply_error_for_a_reply_too_large(admin_server):
    with admin_server("http", max_reply_size=64) as s, pytest.raises(quilan.BadReplyError) as e:
        s.invoke("server-version")
    assert (e.value.errno, e.value.kind) == (27, "too-large")


@pytest.mark.parametrize("reply, cls, kind", [
    (b"", quilan.ConnectError, "connection-lost"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
     quilan.BadReplyError, "bad-reply"),
    (b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", quilan.BadReplyError,
     "bad-reply"),
])
def test_peers_that_answer_wrong(scripted_peer, reply, cls, kind):
    peer = scripted_peer(reply)
    with quilan.Server("127.0.0.1", port=peer.port, transport="http", timeout=2) as s:
        with pytest.raises(cls) as caught:
            s.invoke("server-version")
    assert caught.value.kind == kind and caught.value.reason


def test_invalid_settings_fail_the_call_as_error(serve):
    # A user name with a line break is refused before anything is sent.
    with quilan.Server("127.0.0.1", port=serve.ports["http"], transport="http",
                       user="ad\nmin", password=ADMIN_PASSWORD) as s:
        with pytest.raises(quilan.Error) as caught:
            s.invoke("server-version")
    assert type(caught.value) is quilan.Error
    assert (caught.value.errno, caught.value.kind) == (13001, "invalid")
