#!/usr/bin/env bash
# The unoptimised build (-O0, the `debug` preset), where inline code is
# emitted rather than inlined: each instruction set's build of
# core/set_kernels.cpp must export its code alone (no weak inline or
# template symbol, which the linker could take for every other file's, AVX
# instructions and all), and the modules must import and give the pinned
# answers (the installer, which edits the host's page when imported, in
# its own tests). Usage: tools/debug_leg.sh PYTHON
set -euo pipefail
cd "$(dirname "$0")/.."
PY="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"  # the venv's, its link kept
cmake --preset debug -DPython_EXECUTABLE="$PY" >build/debug.log 2>&1 || { cat build/debug.log; exit 1; }
cmake --build build/debug >>build/debug.log 2>&1 || { cat build/debug.log; exit 1; }
status=0
for obj in build/debug/CMakeFiles/quorvex_set_*.dir/core/set_kernels.cpp.o; do
  extra=$(nm -C --defined-only --extern-only "$obj" | grep -Ev " quorvex::dispatch::code_[a-z0-9]+$" || true)
  if [ -n "$extra" ]; then
    echo "$obj exports more than its code:"
    echo "$extra"
    status=1
  fi
done
[ "$status" = 0 ] || exit 1
rm -rf build/debug/install
cmake --install build/debug --prefix build/debug/install >>build/debug.log 2>&1
# The host's stand-ins beside them: the plug-in imports the host's modules.
export PYTHONPATH="$PWD/build/debug/install:$PWD/host"
"$PY" - "$PWD/build/debug/install" <<'CHECK'
import sys
sys.path.insert(0, "tools")
from display import virtual_display  # the plug-in's imports need a display
with virtual_display():
    import Quorvex, _quorvex_probe, quorvex_odds
    for module in (Quorvex, _quorvex_probe, quorvex_odds._odds):
        assert module.__file__.startswith(sys.argv[1]), module.__file__
CHECK
"$PY" -m pytest -q -p no:cacheprovider tests/test_native_drawing.py tests/test_odds_figures.py \
  -k "kernels or chosen or switch or pinned or narrower_walks"
# The installer edits the host's page as it is imported: its own tests import it.
"$PY" -m pytest -q -p no:cacheprovider tests/test_installer_import.py
