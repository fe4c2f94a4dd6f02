"""quilan.vorn: an application with Python handlers, run directly and
served on a loopback port to quilan.Server."""

import pytest

import quilan
from quilan.vorn import Application, Field


@pytest.fixture
def app():
    app = Application(authorize=lambda api, user: user != "guest" or api == "volume-size")
    volumes = {"v1": 10}

    @app.api("volume-size", inputs=["volume", Field("unit", optional=True)],
             outputs=[Field("size", "integer")])
    def volume_size(req):
        if req["volume"] not in volumes:
            raise quilan.ApiError(f"No such volume: {req['volume']}", 13042)
        return {"size": volumes[req["volume"]]}

    @app.api("volume-grow", inputs=["volume", Field("by", "integer"),
                                    Field("dry-run", "boolean", optional=True)])
    def volume_grow(req):
        if req.get("dry-run") != "true":
            volumes[req["volume"]] += int(req["by"])
        info = req.result.add("volume-info")
        info.add("name", req["volume"])
        info.add("size", volumes[req["volume"]])
        info.attrs["grown-by"] = req.user

    @app.api("broken")
    def broken(req):
        raise KeyError("oops")

    return app


def test_execute_returns_the_reply_document(app):
    reply = app.execute("admin", '<quilan version="1.0"><volume-size><volume>v1</volume>'
                                 "</volume-size></quilan>")
    root = quilan.parse(reply)
    assert root.name == "quilan"
    assert root.find("results").to_dict() == {
        "results": {"@status": "passed", "size": [{"#text": "10"}]}}


@pytest.fixture
def served(app):
    with app.serve(users={"admin": "pw", "guest": "g"}) as srv:
        yield srv


def client(srv, user="admin", password="pw", **kw):
    return quilan.Server("127.0.0.1", port=srv.port, transport="http", user=user,
                         password=password, timeout=5, **kw)


def test_handlers_called_through_a_server(served):
    with client(served, server_type="truvo", keep_alive=True) as s:
        assert s.invoke("volume-size", volume="v1").find("size").text == "10"
        grown = s.invoke("volume-grow", volume="v1", by=5).find("volume-info")
        assert grown.attrs["grown-by"] == "admin"
        assert [c.text for c in grown] == ["v1", "15"]
        assert s.invoke("volume-grow", volume="v1", by=5, dry_run=True).find(
            "volume-info").find("size").text == "15"


@pytest.mark.parametrize("call, errno, reason", [
    ({"api": "volume-size", "volume": "none"}, 13042, "No such volume: none"),
    ({"api": "volume-grow", "volume": "v1", "by": "lots"}, 13006, None),
    ({"api": "volume-grow", "volume": "v1"}, 13006, None),
    ({"api": "broken"}, quilan.vorn.INTERNAL_ERROR, "KeyError: 'oops'"),
    ({"api": "no-such-api"}, None, None),
])
def test_failures_reach_the_client(served, call, errno, reason):
    with client(served) as s, pytest.raises(quilan.ApiError) as caught:
        s.invoke(**call)
    if errno is not None:
        assert caught.value.errno == errno
    if reason is not None:
        assert caught.value.reason == reason


def test_authorization(served):
    with client(served, user="guest", password="g") as s:
        assert s.invoke("volume-size", volume="v1").find("size").text == "10"
        with pytest.raises(quilan.ApiError) as caught:
            s.invoke("volume-grow", volume="v1", by=1)
        assert caught.value.errno == 13003
    with client(served, password="wrong") as s, pytest.raises(quilan.AuthError):
        s.invoke("volume-size", volume="v1")


def test_elements_of_a_call_end_with_it(app):
    kept, refused = [], []

    def keep(req):
        kept.extend([req.inputs, req.result])
        # The framework's elements stay the framework's.
        with pytest.raises(ValueError, match="copy"):
            quilan.Element("mine").append(req.inputs)
        refused.append(True)
        req.result.append(quilan.Element("added", "1"))

    app.add("keep", keep)
    reply = app.execute("admin", '<quilan version="1.0"><keep/></quilan>')
    assert refused == [True]
    assert quilan.parse(reply).find("results").find("added").text == "1"
    for e in kept:
        with pytest.raises(ValueError, match="ended"):
            e.name
    assert "ended call" in repr(kept[0])


def test_an_api_registers_once(app):
    with pytest.raises(ValueError, match="registered already"):
        app.add("broken", lambda req: None)


@pytest.mark.parametrize("answer, errno", [
    ((4711, "not today"), 4711),
    ("yes", quilan.vorn.INTERNAL_ERROR),
])
def test_authorize_answers(answer, errno):
    app = Application(authorize=lambda api, user: answer)
    app.add("ping", lambda req: None)
    results = quilan.parse(app.execute("u", '<quilan version="1.0"><ping/></quilan>'))[0]
    assert (results.attrs["status"], results.attrs["errno"]) == ("failed", str(errno))
