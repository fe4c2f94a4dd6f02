# Front door: `make test` and `make demo` do all the set-up on a fresh machine.
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
BUILD    ?= build
SANITIZE ?= 0
CMAKE_FLAGS ?=
# Debian's interpreter, for which python3-pybind11 and python3-pytest are
# installed (a python3 earlier on PATH may be another one).
PYTHON   ?= /usr/bin/python3

ifeq ($(SANITIZE),1)
  BUILD := build-asan
  CMAKE_FLAGS += -DQN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
endif

.PHONY: all deps configure build test asan tsan demo fuzz bench docs format format-check clean

all: build

deps:
	@sh scripts/install-deps

# Every build made here treats warnings as errors.
configure: deps
	@cmake -S . -B $(BUILD) -DQN_WERROR=ON -DQN_PYTHON=$(PYTHON) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

asan:
	@$(MAKE) --no-print-directory test SANITIZE=1

# Races reported inside the TLS library are skipped (tests/tsan.supp); the
# tests and the tools they start inherit the setting.
tsan:
	@TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp $${TSAN_OPTIONS:-}" \
	  $(MAKE) --no-print-directory test BUILD=build-tsan CMAKE_FLAGS="-DQN_TSAN=ON -DCMAKE_BUILD_TYPE=Debug"

demo: build
	@sh scripts/demo $(BUILD)

# Every fuzz target for FUZZ_SECONDS seconds each (clang's libFuzzer).
FUZZ_SECONDS ?= 60
fuzz:
	@sh scripts/install-deps clang libclang-rt-14-dev
	@sh fuzz/run.sh $(FUZZ_SECONDS)

# The benchmarks against their references (installs the references);
# BENCH names some sections, e.g. `make bench BENCH=server`.
BENCH ?=
bench: deps
	@sh bench/run.sh $(BENCH)

# The API reference from the public headers (Doxygen) into $(DOCS)/html.
# Any warning fails it, an undocumented public symbol among them, and so
# does an enumeration value without text (docs/check_enum_docs.py).
DOCS ?= build-docs
QN_VERSION := $(shell sed -n 's/^set(QN_VERSION \([0-9.]*\)).*/\1/p' cmake/version.cmake)
docs:
	@sh scripts/install-deps --docs
	@rm -rf $(DOCS) && mkdir -p $(DOCS)
	@QN_DOCS_VERSION=$(QN_VERSION) QN_DOCS_OUTPUT=$(DOCS) doxygen docs/Doxyfile
	@python3 docs/check_enum_docs.py $(DOCS)/xml
	@echo "API reference: $(DOCS)/html/index.html"

# The house style (.clang-format, clang-format 14) over every C and C++
# source that git tracks: `format` applies it, `format-check` fails on any
# difference.
FORMAT_FILES = git ls-files -z '*.c' '*.cpp' '*.h'
format:
	@sh scripts/install-deps clang-format
	@$(FORMAT_FILES) | xargs -0 clang-format -i
format-check:
	@sh scripts/install-deps clang-format
	@$(FORMAT_FILES) | xargs -0 clang-format --dry-run --Werror
	@echo "format-check: every source is in the house style"

clean:
	rm -rf build build-asan build-tsan build-fuzz build-bench build-docs
