"""Elements built, written, parsed and browsed; the JSON mapping of
quilan-invoke; the life of a reply's children."""

import gc
import json
import subprocess

import pytest

import quilan
from conftest import ADMIN, ADMIN_PASSWORD


def sample() -> quilan.Element:
    root = quilan.Element("volumes", attrs={"count": "2"})
    for name, size in (("a", 1), ("b", 2)):
        info = root.add("volume-info")
        info.add("name", name)
        info.add("size", size)
        info.attrs["note"] = 'x < "y" & z'
    root.add("empty")
    root.add("blank", "")
    return root


def test_build_write_parse_browse():
    root = sample()
    assert root.to_xml() == (
        '<volumes count="2"><volume-info note="x &lt; &quot;y&quot; &amp; z"><name>a</name>'
        '<size>1</size></volume-info><volume-info note="x &lt; &quot;y&quot; &amp; z">'
        "<name>b</name><size>2</size></volume-info><empty/><blank></blank></volumes>")
    assert root[-1].text == ""
    for text in (root.to_xml(), root.to_xml(pretty=True), root.to_xml().encode()):
        back = quilan.parse(text)
        assert back.name == "volumes" and len(back) == 4
        assert [i.find("name").text for i in back.findall("volume-info")] == ["a", "b"]
        assert back[0].attrs["note"] == 'x < "y" & z'
        # The reply parser keeps no empty text.
        assert back[-2].text is None and back[-1].text is None
        assert back.find("none") is None
    pretty = root.to_xml(pretty=True).splitlines()
    assert pretty[1] == '        <volume-info note="x &lt; &quot;y&quot; &amp; z">'
    assert pretty[2] == "                <name>a</name>"


def test_element_protocol():
    e = quilan.Element("a", "text", {"k": "v"})
    assert (e.name, e.text, dict(e.attrs), len(e), bool(e)) == ("a", "text", {"k": "v"}, 0, True)
    e.text = "new"
    e.attrs["k2"] = "v2"
    del e.attrs["k"]
    assert (e.text, e.attrs.items(), "k" in e.attrs, e.attrs.get("k", 0)) == (
        "new", [("k2", "v2")], False, 0)
    with pytest.raises(KeyError):
        e.attrs["k"]
    e.text = None
    assert e.to_xml() == '<a k2="v2"/>'
    with pytest.raises(IndexError):
        e[0]
    assert list(quilan.parse("<r><a/><b/><c/></r>")) != []
    assert [c.name for c in quilan.parse("<r><a/><b/><c/></r>")] == ["a", "b", "c"]


def test_append_moves_a_tree_and_copy_copies():
    parent = quilan.Element("parent")
    child = quilan.Element("child")
    grandchild = child.add("grandchild", "g")
    parent.append(child)
    del parent
    gc.collect()
    # The moved tree lives on through its wrappers.
    assert grandchild.text == "g" and child.find("grandchild").text == "g"
    other = quilan.Element("other")
    with pytest.raises(ValueError, match="a child"):
        other.append(child)
    with pytest.raises(ValueError, match="own tree"):
        grandchild_root = quilan.Element("root")
        grandchild_root.add("below").append(grandchild_root)
    other.append(child.copy())
    grandchild.text = "changed"
    assert other.find("child").find("grandchild").text == "g"


@pytest.mark.parametrize("text", ["", "<a>", "<a></b>", "<a/><b/>", "<" + "x>" * 30])
def test_parse_errors(text):
    with pytest.raises(quilan.ParseError) as caught:
        quilan.parse(text)
    assert isinstance(caught.value, ValueError) and str(caught.value)


def test_bytes_that_are_not_utf8_come_back_unchanged():
    e = quilan.Element("a", b"caf\xe9")
    assert e.text == "caf\udce9"
    assert e.to_xml().encode("utf-8", "surrogateescape") == b"<a>caf\xe9</a>"
    e.text = e.text
    assert e.to_xml().encode("utf-8", "surrogateescape") == b"<a>caf\xe9</a>"


def test_to_dict_is_the_json_of_quilan_invoke(admin_server, serve, invoke_binary):
    with admin_server("http") as s:
        for name in ("dict_a", "dict_b"):
            s.invoke("volume-create", volume=name, size=3)
        s.invoke("volume-snapshot", volume="dict_a", snapshot="s1")
        cases = [("volume-list", {}), ("volume-resize", {"volume": "none", "new-size": "1"}),
                 ("volume-create", {"volume": "dict_c", "size": "1"})]
        for api, inputs in cases:
            try:
                mine = s.invoke(api, **{k.replace("-", "_"): v for k, v in inputs.items()})
            except quilan.ApiError as e:
                mine = e.results
            args = [invoke_binary, "-u", ADMIN, "--format", "json",
                    f"http://127.0.0.1:{serve.ports['http']}", api]
            for k, v in inputs.items():
                args += [k, v]
            out = subprocess.run(args, capture_output=True, text=True, timeout=30,
                                 env={"QUILAN_PASSWORD": ADMIN_PASSWORD, "PATH": "/usr/bin:/bin", "HOME": "/nonexistent"})
            if api == "volume-create":
                # The same call twice: the second one fails as the volume is there.
                assert mine.attrs["status"] == "passed"
                assert json.loads(out.stdout)["results"]["@errno"] == "13043"
                continue
            assert json.loads(out.stdout) == mine.to_dict(), out.stderr


def test_a_reply_child_outlives_its_parent(admin_server):
    with admin_server("http") as s:
        s.invoke("volume-create", volume="kept_child", size=5)
        info = s.invoke("volume-list", volume="kept_child").find("volumes")[0]
    gc.collect()
    assert info.find("name").text == "kept_child"
    assert info.to_dict()["volume-info"]["size"] == [{"#text": "5"}]


def test_attributes_need_a_mapping_of_texts():
    with pytest.raises(TypeError):
        quilan.Element("a", attrs=[1, 2])
    with pytest.raises(TypeError):
        quilan.Element("a").attrs["k"] = 1
