"""The installed package: in the virtual environment's site-packages, with
the library inside the extension and no libquilan needed."""

import json
import subprocess
import sys
from pathlib import Path

import quilan
from quilan import _quilan


def test_installed_outside_the_source_tree():
    source = Path(__file__).resolve().parents[1]
    assert Path(sys.prefix) != Path(sys.base_prefix), "run in a virtual environment"
    assert Path(quilan.__file__).resolve().is_relative_to(Path(sys.prefix).resolve())
    assert not Path(quilan.__file__).resolve().is_relative_to(source)
    assert (Path(quilan.__file__).parent / "py.typed").exists()
    assert (Path(quilan.__file__).parent / "_quilan.pyi").exists()


def test_the_extension_needs_no_libquilan():
    needed = subprocess.run(["readelf", "-d", _quilan.__file__], capture_output=True, text=True,
                            check=True).stdout
    assert "libxml2" in needed
    assert "libquilan" not in needed
    linked = subprocess.run(["ldd", _quilan.__file__], capture_output=True, text=True,
                            check=True).stdout
    assert "libquilan" not in linked and "not found" not in linked
    # Only the module's entry point is exported; the library's symbols stay
    # inside.
    symbols = subprocess.run(["nm", "-D", "--defined-only", _quilan.__file__],
                             capture_output=True, text=True, check=True).stdout
    assert "PyInit__quilan" in symbols
    assert "qn_server_open" not in symbols and "mempool_alloc" not in symbols
    assert quilan.library_version.startswith("quilan ")


def test_the_example_runs():
    example = Path(__file__).resolve().parents[2] / "examples" / "python" / "scripted_server.py"
    out = subprocess.run([sys.executable, str(example)], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[:2] == ["vol0: 10 GiB", "vol1: 25 GiB"]
    assert json.loads(lines[2])["results"]["volumes"][0]["volume-info"][1]["size"] == [
        {"#text": "25"}]
    assert lines[3] == "failed: errno 13042: No such volume: vol9"


def test_the_asyncio_example_runs():
    example = Path(__file__).resolve().parents[2] / "examples" / "python" / "async_calls.py"
    out = subprocess.run([sys.executable, str(example)], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [f"vol{i}: {10 * (i + 1)} GiB" for i in range(8)] + [
        "failed: errno 13042: No such volume: vol9", "cancelled after 0.2 s",
        "vol1 again: 20 GiB"]
    # The server's thread took the cancelled call's closed connection
    # quietly.
    assert out.stderr == ""
