#!/usr/bin/env bash
# The benchmarks of bench/ with the Windows wheel as users install it: built
# by MSVC, installed into the official Windows CPython 3.12, run under Wine,
# with the generator probe built by the same compiler for the floor figures.
# `make bench` gives the Linux build's figures to set beside these.
#
#   tools/windows/bench.sh      (make bench-windows runs it)
set -euo pipefail
started=$SECONDS
source "$(dirname "$0")/common.sh"
trap stop_wine EXIT

windows_python
site_packages
"$TOOLS/wheel.sh"
install_wheel
test_helpers
baseline_odds "$("$PY" "$ROOT/bench/bench_odds.py" --map-baseline)"
for bench in bench_offline bench_odds; do
    step "bench/$bench.py with the Windows wheel"
    PYTHONUTF8=1 PYTHONPATH="$(suite_path)" "$TOOLS/python.sh" "Z:$ROOT/bench/$bench.py"
done
