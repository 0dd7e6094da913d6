# Two entry points: `make demo` (a session on the simulated table) and
# `make test` (the whole test suite). Both set up everything they need.

SHELL := /bin/bash
# The first CPython 3.12 that really runs (a pyenv shim may exist but refuse).
PY312 ?= $(shell for p in python3.12 $$(ls -1d $$HOME/.pyenv/versions/3.12.*/bin/python3.12 2>/dev/null | sort -r); do \
             "$$p" -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1 && { command -v "$$p"; break; }; done)
VENV := .venv
PY := $(VENV)/bin/python
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
PIP_PACKAGES := numpy pillow imageio pyautogui pynput pytest pytest-xvfb hypothesis \
                scikit-build-core cmake ninja

.PHONY: all deps build test demo bench clean

all: build

# Xvfb gives pyautogui and pynput the X display they need when they load.
$(VENV)/.deps: pyproject.toml Makefile
	@command -v Xvfb >/dev/null || { $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq xvfb; }
	@test -n "$(PY312)" || { echo "CPython 3.12 not found: install python3.12 or set PY312=/path/to/python3.12"; exit 1; }
	test -x $(PY) || $(PY312) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q $(PIP_PACKAGES)
	touch $@

deps: $(VENV)/.deps

build: deps
	$(PY) -m pip install -q --no-build-isolation --no-deps --force-reinstall .

test: build
	$(PY) -m pytest -q

demo: build
	$(PY) tools/demo.py

bench: build
	$(PY) bench/bench_offline.py

clean:
	rm -rf build out
