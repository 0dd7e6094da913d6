#!/usr/bin/env bash
# The Windows CPython 3.12 of the Windows leg, run under Wine.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
win="${QUORVEX_WINDOWS_DIR:-$here/../../build/windows}"
exec "$here/wine-run.sh" "$win/python/python.exe" "$@"
