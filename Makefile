# Two entry points: `make demo` (a session on the simulated table) and
# `make test` (the whole test suite). Both set up everything they need.
# `make shell` opens a Python prompt where `import Quorvex` works.

SHELL := /bin/bash
# The first CPython 3.12 that really runs (a pyenv shim may exist but refuse).
PY312 ?= $(shell for p in python3.12 $$(ls -1d $$HOME/.pyenv/versions/3.12.*/bin/python3.12 2>/dev/null | sort -r); do \
             "$$p" -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1 && { command -v "$$p"; break; }; done)
VENV := .venv
PY := $(VENV)/bin/python
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# The Python packages are listed in pyproject.toml only (tools/requirements.py
# reads them there) and pinned, pip included, in constraints.txt.
CONSTRAINTS := constraints.txt
# Debian packages go in through tools/apt_install.sh (it waits for the package lock).
APT_INSTALL := SUDO="$(SUDO)" $(SHELL) tools/apt_install.sh
STEP := @echo "==>"

.PHONY: all system-tools browser deps build test test-debug wheel-windows test-windows test-asan demo shell bench bench-windows odds clean

all: build

# System tools, each installed from Debian's packages only when missing: a C++
# compiler and binutils for the build, Xvfb for the X display that pyautogui
# and pynput need when they load, qemu-user to run the generator kernels' tests
# on older processor models.
system-tools:
	@missing=""; \
	  command -v c++ >/dev/null || command -v g++ >/dev/null || missing="$$missing g++"; \
	  command -v objdump >/dev/null || missing="$$missing binutils"; \
	  command -v Xvfb >/dev/null || missing="$$missing xvfb"; \
	  command -v qemu-x86_64 >/dev/null || missing="$$missing qemu-user"; \
	  if [ -n "$$missing" ]; then \
	    $(APT_INSTALL) $$missing; \
	  fi

# The browser the installer's page test opens the edited page in (headless
# Chromium and its WebDriver, from Debian's packages), installed only when
# missing; without it that test skips.
browser:
	@missing=""; \
	  command -v chromium >/dev/null || missing="$$missing chromium"; \
	  command -v chromedriver >/dev/null || missing="$$missing chromium-driver"; \
	  if [ -n "$$missing" ]; then \
	    $(APT_INSTALL) $$missing; \
	  fi

$(VENV)/.deps: pyproject.toml odds/pyproject.toml $(CONSTRAINTS) tools/requirements.py Makefile | system-tools
	@test -n "$(PY312)" || { echo "CPython 3.12 not found: install python3.12 or set PY312=/path/to/python3.12"; exit 1; }
	$(STEP) virtual environment $(VENV) with $(PY312)
	@test -x $(PY) || $(PY312) -m venv $(VENV)
	$(STEP) Python packages of pyproject.toml at the versions of $(CONSTRAINTS) "(the first time takes a minute or so)"
	@$(PY) -m pip install -q -c $(CONSTRAINTS) pip
	@$(PY) tools/requirements.py >$(VENV)/requirements.txt
	@$(PY) -m pip install -q -c $(CONSTRAINTS) -r $(VENV)/requirements.txt
	@touch $@

deps: $(VENV)/.deps

# The plug-in (pyproject.toml) and the odds tool (odds/pyproject.toml), each
# its own distribution built from the one CMake project.
build: deps
	$(STEP) building and installing the plug-in "(C++; the first build takes about half a minute)"
	@$(PY) -m pip install -q --no-build-isolation --no-deps --force-reinstall -C cmake.args=--preset=test .
	$(STEP) building and installing the odds tool
	@$(PY) -m pip install -q --no-build-isolation --no-deps --force-reinstall -C cmake.args=--preset=test ./odds

test: build browser
	@$(PY) tools/user_wheel.py
	$(STEP) the test suite
	$(PY) -m pytest -q

# The modules built unoptimised (-O0) in build/debug: no instruction set's
# build exports inline code beside its own, and a few fast tests pass.
test-debug: deps
	$(STEP) the unoptimised build "(-O0)" and a few fast tests
	@bash tools/debug_leg.sh $(PY)

# The Windows wheel users install, built by MSVC from this pyproject.toml in
# the official Windows CPython 3.12 under Wine: dist/*-win_amd64.whl.
wheel-windows: deps
	$(STEP) the Windows wheel "(the first run fetches MSVC and the interpreter, a few minutes)"
	@tools/windows/wheel.sh

# That wheel installed into the Windows interpreter under Wine: what its
# modules import, the whole suite, Windows and Linux answers side by side.
test-windows: build
	$(STEP) the Windows leg "(the first run fetches and builds for a few minutes)"
	@bash tools/windows/leg.sh

# The suite against an ASan + UBSan build of the modules in build/asan (clang
# and its sanitizer runtime are installed when missing); any report fails it.
test-asan: deps browser
	$(STEP) the test suite against an ASan + UBSan build
	@tools/test_asan.sh $(PY)

demo: build
	$(STEP) the demo session on the simulated table
	$(PY) tools/demo.py

# A prompt with the host stand-ins on the path and a hidden display running.
shell: build
	@$(PY) tools/shell.py

bench: build
	$(PY) bench/bench_offline.py
	$(PY) bench/bench_odds.py

# The same benchmarks with the Windows wheel in the Windows interpreter under
# Wine (what Windows users install), to set beside the figures above.
bench-windows: deps
	$(STEP) the benchmarks with the Windows wheel "(the first run fetches and builds for a few minutes)"
	@bash tools/windows/bench.sh

# Exact odds of the host's default settings over six base units, and a chart.
odds: build
	$(PY) -m quorvex_odds

clean:
	rm -rf build out dist
