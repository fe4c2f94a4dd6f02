"""Calls awaited on one asyncio event loop: a scripted server (quilan.vorn)
answers on a loopback port, eight handles call it at once with
Server.ainvoke, a failed call raises as invoke would, and a call that takes
too long is cancelled by asyncio.wait_for, after which its handle calls
again.

    python3 examples/python/async_calls.py
"""

import asyncio
import threading

import quilan
from quilan.vorn import Application, Field

sizes = {f"vol{i}": 10 * (i + 1) for i in range(8)}
slow = threading.Event()
app = Application()


@app.api("volume-size", inputs=["volume", Field("slow", "boolean", optional=True)],
         outputs=[Field("size", "integer")])
def volume_size(request):
    if request.get("slow") == "true":
        slow.wait(5)
    if request["volume"] not in sizes:
        raise quilan.ApiError(f"No such volume: {request['volume']}", 13042)
    return {"size": sizes[request["volume"]]}


async def main(port):
    handles = [quilan.Server("127.0.0.1", port=port, transport="http", user="admin",
                             password="secret", timeout=5) for _ in sizes]
    try:
        # One handle per call that runs at the same time.
        results = await asyncio.gather(*(s.ainvoke("volume-size", volume=name)
                                         for s, name in zip(handles, sizes)))
        for name, result in zip(sizes, results):
            print(f"{name}: {result.find('size').text} GiB")
        try:
            await handles[0].ainvoke("volume-size", volume="vol9")
        except quilan.ApiError as e:
            print(f"failed: errno {e.errno}: {e.reason}")
        try:
            await asyncio.wait_for(handles[1].ainvoke("volume-size", volume="vol1", slow=True),
                                   0.2)
        except asyncio.TimeoutError:
            print("cancelled after 0.2 s")
        slow.set()
        result = await handles[1].ainvoke("volume-size", volume="vol1")
        print(f"vol1 again: {result.find('size').text} GiB")
    finally:
        for s in handles:
            s.close()


with app.serve(users={"admin": "secret"}) as srv:
    asyncio.run(main(srv.port))
