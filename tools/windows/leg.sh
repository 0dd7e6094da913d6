#!/usr/bin/env bash
# The Windows leg: builds the Windows wheels with MSVC (tools/windows/wheel.sh),
# installs them into the official Windows CPython 3.12 under Wine, checks that
# their modules need nothing beyond what the interpreter brings, runs the whole
# test suite on them there, installs the odds tool alone as a user would and
# runs its command, and checks that the Windows and Linux builds give
# the same answers and leave the same generator state. MinGW-w64 only
# compiles the modules, to keep them building with GCC on Windows too.
#
#   tools/windows/leg.sh        (make test-windows runs it after `make build`)
#
# Everything it fetches or makes stays under build/windows/, so a second run
# only rebuilds what changed. PY names the Linux environment's interpreter.
set -euo pipefail
started=$SECONDS
source "$(dirname "$0")/common.sh"
trap stop_wine EXIT
export PATH="$(dirname "$PY"):$PATH"  # cmake and ninja of the Linux environment

# What each module of the wheel imports, and a check that it loads without
# the C++ library DLL (msvcp140*), which python.org's installer does not ship.
runtime_needs() {
    step "what the wheel's modules import"
    local ok=0
    local wheel
    for wheel in "$ROOT"/dist/quorvex-*-cp312-cp312-win_amd64.whl "$ROOT"/dist/quorvex_odds-*-cp312-cp312-win_amd64.whl; do
        "$PY" "$TOOLS/imports.py" "$wheel" || ok=1
    done
    step "importing the modules with msvcp140, msvcp140_1 and msvcp140_2 left out"
    local scratch="$WIN/scratch-import"
    rm -rf "$scratch" && mkdir -p "$scratch" && cp "$ROOT/tools/sample_index.html" "$scratch/index.html"
    (cd "$scratch" && PYTHONPATH="$(suite_path)" WINEDLLOVERRIDES="msvcp140,msvcp140_1,msvcp140_2=d" \
        "$TOOLS/python.sh" "Z:$TOOLS/loads_alone.py" "Z:$scratch") || ok=1
    return $ok
}

test_suite() {
    step "the whole test suite in Windows CPython 3.12 under Wine, on the installed wheel"
    PYTHONPATH="$(suite_path)" "$TOOLS/python.sh" -m pytest -q -p no:cacheprovider "$@"
}

same_answers() {
    step "Windows and Linux builds side by side"
    rm -f "$WIN"/answers-*.json
    "$PY" "$TOOLS/same_answers.py" "$WIN/answers-linux.json" >/dev/null
    PYTHONPATH="$(suite_path)" "$TOOLS/python.sh" "$TOOLS/same_answers.py" "$WIN/answers-windows.json" >/dev/null
    "$PY" "$TOOLS/same_answers.py" --compare "$WIN/answers-linux.json" "$WIN/answers-windows.json"
}

# GCC on Windows (MinGW-w64) compiles and links every module with the same
# flags and warnings as errors: the code paths only GCC on Windows takes
# (its cpuid header, its stack alignment) are checked for building. Nothing
# of this build is shipped or tested.
mingw_compiles() {
    step "MinGW-w64 compiles the modules (a check of GCC on Windows only)"
    local libs="$WIN/mingw-libs"
    if [ ! -f "$libs/python312.lib" ]; then
        mkdir -p "$libs"
        (cd "$libs" && gendef - "$WIN/python/python312.dll" > python312.def &&
         x86_64-w64-mingw32-dlltool -d python312.def -D python312.dll -l python312.lib)
    fi
    # The preset `mingw` of CMakePresets.json (build/windows/mingw); only
    # where the Windows interpreter's files are is given here.
    (cd "$ROOT" && cmake --preset mingw -DPython_EXECUTABLE="$WIN/python/python.exe" \
        -DPython_INCLUDE_DIR="$WIN/python/include" -DPython_LIBRARY="$libs/python312.lib") \
        >"$WIN/mingw-configure.log" || { cat "$WIN/mingw-configure.log"; return 1; }
    (cd "$ROOT" && cmake --build --preset mingw) >"$WIN/mingw-build.log" ||
        { cat "$WIN/mingw-build.log"; return 1; }
}

system_tools x86_64-w64-mingw32-g++-posix=g++-mingw-w64-x86-64 \
    x86_64-w64-mingw32-dlltool=binutils-mingw-w64-x86-64 gendef=mingw-w64-tools
windows_python
site_packages
"$TOOLS/wheel.sh"
status=0
install_wheel
test_helpers
runtime_needs || status=1
test_suite "$@" || status=1
odds_as_users_get_it || status=1
same_answers || status=1
mingw_compiles || status=1
step "done (exit $status)"
exit $status
