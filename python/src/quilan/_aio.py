"""Awaitable calls, Server.ainvoke and Server.ainvoke_elem, over the
library's non-blocking engine.

An event loop has one engine while calls run on it. Its descriptor is
watched with loop.add_reader and its next deadline with loop.call_at;
either runs the engine with a time of 0, which never waits, on the loop's
thread, and the calls that finished there resolve their futures. A
cancelled call is ended in the engine, so its handle is free again at once.

The loop holds its engine through the reader and the timer, and the engine
holds the futures, which refer to the loop; _engines holds engines weakly,
so a loop closed with calls still running is collected with its engine,
which then ends those calls and frees their handles."""

from __future__ import annotations

import asyncio
import weakref
from typing import Any, Dict, Optional

from . import _quilan


class _LoopEngine:
    """The engine of one event loop and what the loop watches for it."""

    def __init__(self) -> None:
        self._multi = _quilan._Multi()
        self._futures: Dict[int, asyncio.Future] = {}
        self._reading = False
        self._timer: Optional[asyncio.TimerHandle] = None

    async def call(self, server: Any, element: Any) -> Any:
        loop = asyncio.get_running_loop()
        call = self._multi.add(server, element)
        future = self._futures[call] = loop.create_future()
        self._watch(loop)
        try:
            return await future
        except asyncio.CancelledError:
            if self._multi.cancel(call):
                del self._futures[call]
                self._watch(loop)
            raise

    def _drive(self) -> None:
        for call, result, error in self._multi.run():
            future = self._futures.pop(call)
            # A task cancelled after its call finished has no use for it.
            if future.done():
                continue
            if error is None:
                future.set_result(result)
            else:
                future.set_exception(error)
        self._watch(asyncio.get_running_loop())

    def _on_timer(self) -> None:
        self._timer = None
        self._drive()

    def _watch(self, loop: asyncio.AbstractEventLoop) -> None:
        """Watches the descriptor while calls run, and keeps a timer due
        no later than the engine's next deadline."""
        running = self._multi.running > 0
        if running != self._reading:
            if running:
                loop.add_reader(self._multi.fd, self._drive)
            else:
                loop.remove_reader(self._multi.fd)
            self._reading = running
        if not running:
            if self._timer is not None:
                self._timer.cancel()
                self._timer = None
            return
        ms = self._multi.timeout()
        if ms < 0:
            return
        when = loop.time() + ms / 1000
        # A timer due earlier stays: it runs the engine and looks again.
        if self._timer is not None and self._timer.when() <= when:
            return
        if self._timer is not None:
            self._timer.cancel()
        self._timer = loop.call_at(when, self._on_timer)


_engines: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, weakref.ref[_LoopEngine]]" = (
    weakref.WeakKeyDictionary())


def _engine() -> _LoopEngine:
    loop = asyncio.get_running_loop()
    ref = _engines.get(loop)
    engine = ref() if ref is not None else None
    if engine is None:
        engine = _LoopEngine()
        _engines[loop] = weakref.ref(engine)
    return engine


async def ainvoke_elem(self: Any, element: Any) -> Any:
    """Calls the API element (or a quilan root of several) on the running
    event loop; the result, or raises as invoke_elem does."""
    return await _engine().call(self, element)


async def ainvoke(self: Any, api: str, **inputs: Any) -> Any:
    """Calls api with keyword inputs on the running event loop; the
    results element, or raises as invoke does."""
    return await _engine().call(self, self._request(api, **inputs))
