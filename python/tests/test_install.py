"""The installed package: in the virtual environment's site-packages, with
the library inside the extension and no libquilan needed."""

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
