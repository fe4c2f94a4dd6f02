"""Awaited calls on an asyncio event loop: many at once on one loop over
every transport, the same results and exceptions as the blocking calls,
cancellation, and a handle held by one running call."""

import asyncio
import gc
import re
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import quilan
from conftest import ADMIN_PASSWORD, closed_port

TRANSPORTS = ["http", "https", "qlp", "qlps"]


def tls_of(certs, transport):
    return {"ca_file": certs.ca} if transport in ("https", "qlps") else {}


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_many_calls_at_once_on_one_loop(admin_server, certs, transport):
    tls = tls_of(certs, transport)
    # Fewer over TLS, where every call makes a handshake.
    names = [f"aio_{transport}_{i}" for i in range(50 if tls else 200)]
    handles = [admin_server(transport, **tls) for _ in names]
    blocking = admin_server(transport, **tls)
    for i, name in enumerate(names):
        blocking.invoke("volume-create", volume=name, size=1000 + i)

    async def work(s, name):
        listed = [await s.ainvoke("volume-list", volume=name) for _ in range(2)]
        request = quilan.Element("volume-list")
        request.add("volume", name)
        listed.append(await s.ainvoke_elem(request))
        return [r.to_xml() for r in listed]

    async def main():
        return await asyncio.gather(*(work(s, n) for s, n in zip(handles, names)))

    got = asyncio.run(main())
    for i, (name, xml) in enumerate(zip(names, got)):
        expected = blocking.invoke("volume-list", volume=name).to_xml()
        assert f"<name>{name}</name><size>{1000 + i}</size>" in expected
        assert xml == [expected] * 3
        blocking.invoke("volume-destroy", volume=name, force=True)
    for s in handles + [blocking]:
        s.close()


def test_keep_alive_connection_serves_awaited_and_blocking_calls(admin_server):
    with admin_server("http", server_type="truvo", keep_alive=True) as s:
        async def main():
            return [(await s.ainvoke("server-version")).to_xml() for _ in range(10)]
        awaited = asyncio.run(main())
        assert awaited == [s.invoke("server-version").to_xml()] * 10


def plain(port, **settings):
    return quilan.Server("127.0.0.1", port=port, transport="http", timeout=2, **settings)


VERSION = ("server-version", {})
NOT_FOUND = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
# Handles whose calls fail, one for each kind group, made from the fixtures
# admin_server and scripted_peer.
FAILURES = [
    pytest.param(lambda srv, peer: srv("http"), ("volume-resize", {"volume": "none",
                                                                  "new_size": 2}), id="api"),
    pytest.param(lambda srv, peer: srv("http", password="wrong"), VERSION, id="auth"),
    pytest.param(lambda srv, peer: plain(closed_port()), VERSION, id="connect"),
    pytest.param(lambda srv, peer: srv("https"), VERSION, id="certificate-https"),
    pytest.param(lambda srv, peer: srv("qlps"), VERSION, id="certificate-qlps"),
    pytest.param(lambda srv, peer: srv("http", max_reply_size=64), VERSION, id="too-large"),
    pytest.param(lambda srv, peer: plain(peer(NOT_FOUND).port), VERSION, id="bad-reply"),
    pytest.param(lambda srv, peer: plain(peer(b"").port), VERSION, id="connection-lost"),
    pytest.param(lambda srv, peer: plain(1, user="ad\nmin", password=ADMIN_PASSWORD), VERSION,
                 id="invalid"),
]


def described(e):
    results = e.results.to_xml() if e.results is not None else None
    # The reason of a stream that ended before the reply names errno as it
    # stood then: left over from the connect in the blocking call, from
    # whatever the loop's thread did last in the engine.
    reason = re.sub(r"request\(err=\d+\)", "request(err=N)", e.reason)
    results = results and re.sub(r"request\(err=\d+\)", "request(err=N)", results)
    return type(e), e.errno, e.kind, reason, results


@pytest.mark.parametrize("make, call", FAILURES)
def test_failures_raise_as_the_blocking_call(admin_server, scripted_peer, make, call):
    api, inputs = call
    with make(admin_server, scripted_peer) as s:
        with pytest.raises(quilan.Error) as blocking:
            s.invoke(api, **inputs)
        with pytest.raises(quilan.Error) as awaited:
            asyncio.run(s.ainvoke(api, **inputs))
    assert described(awaited.value) == described(blocking.value)


@pytest.mark.parametrize("settings, reason", [
    ({"timeout": 1}, "Timed out"),
    ({"timeout": 10, "deadline": 0.3}, "deadline of 300 ms"),
])
def test_silent_peer_times_out(silent_peer, settings, reason):
    with quilan.Server("127.0.0.1", port=silent_peer.port, transport="http", **settings) as s:
        with pytest.raises(quilan.TimeoutError) as blocking:
            s.invoke("server-version")
        start = time.monotonic()
        with pytest.raises(quilan.TimeoutError) as awaited:
            asyncio.run(s.ainvoke("server-version"))
        elapsed = time.monotonic() - start
    assert described(awaited.value) == described(blocking.value)
    assert awaited.value.kind == "timed-out" and reason in awaited.value.reason
    limit = settings.get("deadline") or settings["timeout"]
    assert limit * 0.8 <= elapsed < limit + 1.5


def test_cancel_a_waiting_call_frees_its_handle(admin_server, silent_peer):
    s = quilan.Server("127.0.0.1", port=silent_peer.port, transport="http", timeout=30)
    request = quilan.Element("server-version")
    others = [admin_server("http") for _ in range(8)]

    async def main():
        waiting = asyncio.create_task(s.ainvoke_elem(request))
        loop = asyncio.get_running_loop()
        assert await loop.run_in_executor(None, silent_peer.accepted.wait, 5)
        # The handle and the element belong to the running call.
        with pytest.raises(RuntimeError, match="running ainvoke"):
            await s.ainvoke("server-version")
        with pytest.raises(RuntimeError, match="running ainvoke"):
            s.invoke("server-version")
        with pytest.raises(RuntimeError, match="running ainvoke"):
            s.close()
        with pytest.raises(RuntimeError, match="being sent"):
            request.add("input", "x")
        # Calls on other handles finish while it waits.
        done = await asyncio.gather(*(o.ainvoke("server-version") for o in others))
        assert [d.attrs["status"] for d in done] == ["passed"] * len(others)
        assert not waiting.done()
        waiting.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiting
        # The handle takes a call again at once.
        again = asyncio.create_task(s.ainvoke("server-version"))
        await asyncio.sleep(0)
        assert not again.done()
        again.cancel()
        with pytest.raises(asyncio.CancelledError):
            await again

    asyncio.run(main())
    # The engine closed the connection: the peer reads the request, then
    # the end.
    conn = silent_peer.conns[0]
    conn.settimeout(5)
    received = b""
    while chunk := conn.recv(65536):
        received += chunk
    assert received.startswith(b"POST ")
    request.add("input", "x")
    s.close()
    for o in others:
        o.close()


def test_a_cancelled_call_leaves_the_handle_usable(admin_server):
    with admin_server("http", server_type="truvo", keep_alive=True) as s:
        expected = s.invoke("server-version").to_xml()

        async def main():
            # Cancelled while its connect or exchange runs, the kept
            # connection is dropped.
            for _ in range(5):
                task = asyncio.create_task(s.ainvoke("server-version"))
                await asyncio.sleep(0)
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
            return (await s.ainvoke("server-version")).to_xml()

        assert asyncio.run(main()) == expected
        assert s.invoke("server-version").to_xml() == expected


def test_a_loop_on_each_of_two_threads(admin_server):
    def run_loop(k):
        handles = [admin_server("http") for _ in range(8)]

        async def main():
            return await asyncio.gather(*(s.ainvoke("server-version") for s in handles))

        try:
            return [[r.to_xml() for r in asyncio.run(main())] for _ in range(5)]
        finally:
            for s in handles:
                s.close()

    with admin_server("http") as s:
        expected = s.invoke("server-version").to_xml()
    with ThreadPoolExecutor(2) as pool:
        for rounds in pool.map(run_loop, range(2)):
            assert rounds == [[expected] * 8] * 5


def test_a_loop_dropped_with_a_call_running_frees_its_handle(silent_peer):
    s = quilan.Server("127.0.0.1", port=silent_peer.port, transport="http", timeout=30)
    loop = asyncio.new_event_loop()
    task = loop.create_task(s.ainvoke("server-version"))
    loop.run_until_complete(loop.run_in_executor(None, silent_peer.accepted.wait, 5))
    loop.close()
    with pytest.raises(RuntimeError, match="running ainvoke"):
        s.invoke("server-version")
    # The loop, its engine and the pending task go together; the engine
    # ends the call.
    del loop, task
    gc.collect()
    s.close()
    conn = silent_peer.conns[0]
    conn.settimeout(5)
    while conn.recv(65536):
        pass
