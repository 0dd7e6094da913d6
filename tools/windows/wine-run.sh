#!/usr/bin/env bash
# Runs a Windows program of the Windows leg under Wine, as a command-line tool
# would run it: arguments passed on, exit status kept. Windows CPython needs
# real pipes for its output streams (Wine hands it an invalid handle for a
# plain file) and a standard input (the caller's pipe, else an empty one).
# CMake uses this as the cross-compiling emulator to ask the Windows
# interpreter about itself.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
win="${QUORVEX_WINDOWS_DIR:-$root/build/windows}"

export WINEPREFIX="$win/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko set-up prompts when the prefix is made; the caller's own
# overrides (DLLs to leave out, say) come after.
export WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
# Compiled bytecode of the Windows interpreter stays out of the source tree.
export PYTHONPYCACHEPREFIX="Z:$win/pycache"
unset DISPLAY WAYLAND_DISPLAY

[ -p /dev/stdin ] || exec </dev/null
wine "$@" 2> >(cat >&2) | cat
status=${PIPESTATUS[0]}
wait
exit "$status"
