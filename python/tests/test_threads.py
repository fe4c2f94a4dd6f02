"""Threads: a handle each for eight threads at once, the interpreter lock
released during a call, and a handle refusing a second thread."""

import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import quilan


def test_eight_threads_with_a_handle_each(admin_server):
    def work(i: int) -> list:
        names = []
        with admin_server("http", server_type="truvo", keep_alive=True) as s:
            s.invoke("volume-create", volume=f"thread_{i}", size=1)
            for _ in range(25):
                names.append(s.invoke("volume-list", volume=f"thread_{i}")
                             .find("volumes")[0].find("name").text)
            s.invoke("volume-offline", volume=f"thread_{i}")
            s.invoke("volume-destroy", volume=f"thread_{i}")
        return names

    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(work, range(8)))
    assert results == [[f"thread_{i}"] * 25 for i in range(8)]


def test_a_call_releases_the_lock_and_holds_its_handle(silent_peer):
    s = quilan.Server("127.0.0.1", port=silent_peer.port, transport="http", timeout=10,
                      deadline=3)
    caught = []

    def call() -> None:
        try:
            s.invoke("server-version")
        except quilan.Error as e:
            caught.append(e)

    t = threading.Thread(target=call)
    t.start()
    # The peer's thread accepts while the call waits in the library: the
    # call let go of the interpreter lock.
    assert silent_peer.accepted.wait(5)
    with pytest.raises(RuntimeError, match="one handle per thread"):
        s.invoke("server-version")
    with pytest.raises(RuntimeError, match="in use"):
        s.close()
    # Closing the peer's connection ends the call.
    for c in silent_peer.conns:
        c.close()
    t.join(10)
    assert not t.is_alive()
    assert len(caught) == 1 and isinstance(caught[0], quilan.ConnectError)
    s.close()


def test_an_element_being_sent_cannot_change(silent_peer):
    request = quilan.Element("server-version")
    with quilan.Server("127.0.0.1", port=silent_peer.port, transport="http", timeout=10,
                       deadline=3) as s:
        t = threading.Thread(target=lambda: pytest.raises(quilan.Error, s.invoke_elem, request))
        t.start()
        assert silent_peer.accepted.wait(5)
        with pytest.raises(RuntimeError, match="being sent"):
            request.add("input", "x")
        for c in silent_peer.conns:
            c.close()
        t.join(10)
    request.add("input", "x")
    assert len(request) == 1
