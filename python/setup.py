"""Builds the quilan package: the extension quilan._quilan with the library
linked in statically (libquilan.a), so that the installed package needs no
libquilan on the system.

The archive comes from QN_BUILD_DIR, a CMake build directory of this
repository in which the target quilan_static was built; without it the
library is configured and built here, into build/library. QN_PY_BUILD_BASE
moves setuptools' own build directory (default: build)."""

import os
import re
import shlex
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pybind11
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD_BASE = os.environ.get("QN_PY_BUILD_BASE") or "build"


def version():
    with open(os.path.join(ROOT, "cmake", "version.cmake"), encoding="utf-8") as f:
        return re.search(r"set\(QN_VERSION ([0-9.]+)\)", f.read()).group(1)


def library_build():
    """The CMake build directory holding libquilan.a, built here if need be."""
    given = os.environ.get("QN_BUILD_DIR")
    if given:
        build = os.path.abspath(given)
        if not os.path.exists(os.path.join(build, "libquilan.a")):
            raise SystemExit(f"QN_BUILD_DIR={build}: no libquilan.a (build target quilan_static)")
        return build
    build = os.path.join(HERE, "build", "library")
    jobs = str(min(os.cpu_count() or 2, 8))
    subprocess.check_call(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                           "-DQN_BUILD_TESTS=OFF"], stdout=subprocess.DEVNULL)
    subprocess.check_call(["cmake", "--build", build, "-j", jobs, "--target", "quilan_static"],
                          stdout=subprocess.DEVNULL)
    return build


def pkg_config_libs(package):
    out = subprocess.check_output(["pkg-config", "--libs", package], text=True)
    return shlex.split(out)


def parallel_compile(compile_one_by_one, jobs):
    """A compiler's compile method that compiles the sources on jobs threads
    (distutils compiles them one after the other)."""

    def compile_sources(sources, *args, **kwargs):
        if len(sources) < 2 or jobs < 2:
            return compile_one_by_one(sources, *args, **kwargs)
        with ThreadPoolExecutor(jobs) as pool:
            parts = pool.map(lambda s: compile_one_by_one([s], *args, **kwargs), sources)
            return [obj for objs in parts for obj in objs]

    return compile_sources


class BuildWithLibrary(build_ext):
    """Finds (or builds) the static library first, and compiles the
    extension's sources in parallel."""

    def build_extension(self, ext):
        jobs = min(os.cpu_count() or 2, 8)
        self.compiler.compile = parallel_compile(self.compiler.compile, jobs)
        super().build_extension(ext)

    def run(self):
        build = library_build()
        archive = os.path.join(build, "libquilan.a")
        for ext in self.extensions:
            ext.include_dirs.append(os.path.join(build, "include"))
            ext.extra_objects.append(archive)
            ext.depends.append(archive)
            # The library's own symbols stay inside the extension.
            ext.extra_link_args += ["-Wl,--exclude-libs,ALL"]
            ext.extra_link_args += pkg_config_libs("libxml-2.0") + ["-lssl", "-lcrypto",
                                                                    "-lpthread"]
        super().run()


SOURCES = ["module.cpp", "element.cpp", "element_values.cpp", "errors.cpp", "server.cpp",
           "multi.cpp", "vorn.cpp", "appliance.cpp"]

extension = Extension(
    "quilan._quilan",
    sources=[os.path.join("ext", s) for s in SOURCES],
    include_dirs=[pybind11.get_include(), os.path.join(ROOT, "include"), ROOT],
    depends=[os.path.join("ext", h) for h in ("element.h", "errors.h", "server.h", "text.h")],
    language="c++",
    extra_compile_args=["-std=c++17", "-O2", "-fvisibility=hidden", "-Wall", "-Wextra"],
)

setup(
    name="quilan",
    version=version(),
    description="Python access to the quilan XML management API library",
    package_dir={"": "src"},
    packages=["quilan"],
    package_data={"quilan": ["py.typed", "*.pyi"]},
    ext_modules=[extension],
    cmdclass={"build_ext": BuildWithLibrary},
    python_requires=">=3.9",
    options={"build": {"build_base": BUILD_BASE}},
    zip_safe=False,
)
