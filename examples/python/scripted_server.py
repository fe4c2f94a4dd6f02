"""A scripted storage server and a client of it, in one script: quilan.vorn
stands up two APIs on a loopback port, quilan.Server calls them, and the
reply is browsed and turned into the JSON mapping of
quilan-invoke --format json.

    python3 examples/python/scripted_server.py
"""

import json

import quilan
from quilan.vorn import Application, Field

volumes = {"vol0": 10, "vol1": 20}
app = Application()


@app.api("volume-list", outputs=["volumes"])
def volume_list(request):
    listing = request.result.add("volumes")
    for name, size in sorted(volumes.items()):
        info = listing.add("volume-info")
        info.add("name", name)
        info.add("size", size)


@app.api("volume-resize", inputs=["volume", Field("new-size", "integer")])
def volume_resize(request):
    if request["volume"] not in volumes:
        raise quilan.ApiError(f"No such volume: {request['volume']}", 13042)
    volumes[request["volume"]] = int(request["new-size"])


with app.serve(users={"admin": "secret"}) as srv:
    with quilan.Server("127.0.0.1", port=srv.port, transport="http", user="admin",
                       password="secret", timeout=5) as s:
        s.invoke("volume-resize", volume="vol1", new_size=25)
        result = s.invoke("volume-list")
        for info in result.find("volumes"):
            print(f"{info.find('name').text}: {info.find('size').text} GiB")
        print(json.dumps(result.to_dict()))
        try:
            s.invoke("volume-resize", volume="vol9", new_size=1)
        except quilan.ApiError as e:
            print(f"failed: errno {e.errno}: {e.reason}")
