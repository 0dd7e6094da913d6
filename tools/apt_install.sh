#!/usr/bin/env bash
# Installs Debian packages for the project's tools, the one way every script
# and the Makefile do it: the package lists updated first, no questions asked,
# and, when another apt job (first-boot updates, for one) holds the package
# lock, a wait of up to 10 minutes for it. Deciding what is missing is the
# caller's business: this installs what it is given.
#
#   tools/apt_install.sh [apt-get install option...] PACKAGE...
#
# Run as root, or through sudo otherwise; SUDO, when set (even empty), names
# the command instead.
set -euo pipefail
options=()
while [[ ${1:-} == -* ]]; do options+=("$1"); shift; done
[ $# -gt 0 ] || { echo "usage: tools/apt_install.sh [apt-get install option...] PACKAGE..." >&2; exit 2; }
SUDO=${SUDO-$([ "$EUID" = 0 ] || echo sudo)}
apt_get=($SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
echo "==> installing $* (apt-get; waits up to 10 min for the package lock)"
"${apt_get[@]}" update -qq
"${apt_get[@]}" install -y -qq "${options[@]}" "$@"
