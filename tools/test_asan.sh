#!/usr/bin/env bash
# The test suite against an AddressSanitizer + UndefinedBehaviorSanitizer build
# of every module CMakeLists.txt builds, loaded into the ordinary interpreter
# of the virtual environment. The sanitizer build lives in build/asan and is
# put first on the path for this run only: the normal installed build, which
# the other legs use, is left as it is. Any sanitizer report fails the leg.
#
# Usage: tools/test_asan.sh PYTHON [pytest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${1:?usage: tools/test_asan.sh PYTHON [pytest arguments...]}
shift
PY=$(cd "$(dirname "$PY")" && pwd)/$(basename "$PY")
ROOT=$PWD
BUILD=$ROOT/build/asan
REPORTS=$BUILD/reports
SITE=$BUILD/site

# clang and its sanitizer runtime, from Debian's packages when missing.
runtime() { clang++ -print-file-name=libclang_rt.asan-x86_64.so 2>/dev/null; }
if ! command -v clang++ >/dev/null || [ ! -f "$(runtime)" ]; then
  tools/apt_install.sh clang
  if [ ! -f "$(runtime)" ]; then
    tools/apt_install.sh "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"
  fi
fi
ASAN_RUNTIME=$(runtime)
[ -f "$ASAN_RUNTIME" ] || { echo "no ASan runtime for clang++ found"; exit 1; }

echo "==> building the modules with ASan + UBSan in $BUILD"
# The build is the preset `asan` of CMakePresets.json (its folder is $BUILD);
# only where this environment's tools are is given here.
BIN=$(dirname "$PY")
mkdir -p "$BUILD"
"$BIN/cmake" --preset asan -DCMAKE_MAKE_PROGRAM="$BIN/ninja" -DPython_EXECUTABLE="$PY" \
  >"$BUILD/configure.log" 2>&1 || { cat "$BUILD/configure.log"; exit 1; }
"$BIN/cmake" --build --preset asan
# Installed as a wheel lays them out (packages included), but into the build dir.
rm -rf "$SITE"
"$BIN/cmake" --install "$BUILD" --prefix "$SITE" >/dev/null

rm -rf "$REPORTS"
mkdir -p "$REPORTS"
export PYTHONPATH="$SITE${PYTHONPATH:+:$PYTHONPATH}"
SANITIZED=(env "LD_PRELOAD=$ASAN_RUNTIME"
  "ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$REPORTS/report"
  "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$REPORTS/report"
  "QUORVEX_SANITIZED=1")

for module in $(cd "$SITE" && find . -name '*.so' | sed 's#^\./##; s#\.[^/]*$##; s#/#.#g'); do
  where=$("${SANITIZED[@]}" "$PY" -c "import importlib.util; print(importlib.util.find_spec('$module').origin)" 2>&1 || true)
  case "$where" in
    "$SITE/"*) ;;
    *) echo "$module does not load from the sanitizer build: $where"; exit 1 ;;
  esac
done

# The leg must see a report: a double free through the C library, caught by
# the runtime's own interception.
"${SANITIZED[@]}" "$PY" -c 'import ctypes
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.free.argtypes = [ctypes.c_void_p]
p = libc.malloc(16)
libc.free(p)
libc.free(p)' >/dev/null 2>&1 || true
if ! grep -qs "double-free" "$REPORTS"/*; then
  echo "the sanitizer runtime reports nothing: the leg would prove nothing"; exit 1
fi
rm -f "$REPORTS"/*

echo "==> the test suite against the sanitizer build"
status=0
# The display is started here, before the runtime is preloaded, so that the
# display server runs as it is.
"$PY" -c 'import subprocess, sys
sys.path.insert(0, "tools")
from display import virtual_display
with virtual_display():
    sys.exit(subprocess.call(sys.argv[1:]))' \
  "${SANITIZED[@]}" "$PY" -m pytest -q -p no:cacheprovider -p no:xvfb "$@" || status=$?
if compgen -G "$REPORTS/*" >/dev/null; then
  echo "==> sanitizer reports:"
  for report in "$REPORTS"/*; do echo "--- $report"; cat "$report"; done
  exit 1
fi
exit $status
