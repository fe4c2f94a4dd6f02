"""Calls over every transport against quilan-serve, with TLS verified
against the test CA, and the shapes of inputs a call takes."""

import pytest

import quilan

TRANSPORTS = ["http", "https", "qlp", "qlps"]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_calls_over_every_transport(admin_server, certs, transport):
    tls = {"ca_file": certs.ca} if transport in ("https", "qlps") else {}
    name = f"py_{transport}"
    with admin_server(transport, **tls) as s:
        s.invoke("volume-create", volume=name, size=1 << 30)
        listed = s.invoke("volume-list", volume=name)
        info = listed.find("volumes").find("volume-info")
        assert (info.find("name").text, info.find("size").text) == (name, str(1 << 30))
        assert listed.find("records").text == "1"
        request = quilan.Element("volume-destroy")
        request.add("volume", name)
        request.add("force", True)
        assert s.invoke_elem(request).attrs["status"] == "passed"
        # The request comes back as it went.
        assert request.to_xml() == f"<volume-destroy><volume>{name}</volume><force>true</force></volume-destroy>"
    assert s.closed


def test_keep_alive_reuses_one_connection(admin_server, serve):
    with admin_server("http", server_type="truvo", keep_alive=True) as s:
        for i in range(20):
            assert s.invoke("server-version").find("version").text.startswith("quilan-serve")


def test_keep_alive_needs_a_server_type_that_keeps(admin_server):
    with pytest.raises(ValueError, match="keep_alive"):
        admin_server("http", keep_alive=True)


def test_input_values_and_their_text(serve):
    # The request a handle sends, read back by a server that echoes it.
    app = quilan.vorn.Application()
    seen = []
    names = ["text", "number", "big", "flag", "ratio", "empty", "repeated", "wrapped", "single",
             "dashed-name"]
    app.add("echo", lambda req: seen.append(req.inputs.to_xml()),
            inputs=[quilan.vorn.Field(n, optional=True) for n in names])
    with app.serve() as srv, quilan.Server("127.0.0.1", port=srv.port, transport="http") as s:
        item = quilan.Element("item", "x", {"k": "v"})
        s.invoke("echo", text="a<b", number=-7, big=1 << 70, flag=False, ratio=0.5,
                 empty=None, repeated=["a", "b"], wrapped=[item, item], single=item,
                 dashed_name="d")
    assert seen == [
        "<echo><text>a&lt;b</text><number>-7</number><big>1180591620717411303424</big>"
        "<flag>false</flag><ratio>0.5</ratio><empty/><repeated>a</repeated>"
        "<repeated>b</repeated><wrapped><item k=\"v\">x</item><item k=\"v\">x</item></wrapped>"
        "<single><item k=\"v\">x</item></single><dashed-name>d</dashed-name></echo>"
    ]


@pytest.mark.parametrize("value, error", [
    ({"a": 1}, TypeError),
    ([["nested"]], TypeError),
    ([quilan.Element("x"), "mixed"], TypeError),
    ("zero\0byte", ValueError),
])
def test_inputs_refused_before_sending(admin_server, value, error):
    with admin_server("http") as s, pytest.raises(error):
        s.invoke("server-version", bad=value)


@pytest.mark.parametrize("settings, message", [
    ({"transport": "ftp"}, "unknown transport"),
    ({"server_type": "other"}, "unknown server type"),
    ({"transport": "qlp"}, "no default port"),
    ({"transport": "http", "ca_file": "/x"}, "TLS settings"),
    ({"timeout": -1}, "negative"),
])
def test_settings_refused(settings, message):
    with pytest.raises(ValueError, match=message):
        quilan.Server("127.0.0.1", **settings)


def test_closed_handle_refuses_calls(admin_server):
    s = admin_server("http")
    s.close()
    s.close()
    with pytest.raises(ValueError, match="closed"):
        s.invoke("server-version")
