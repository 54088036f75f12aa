#!/usr/bin/env bash
# Checks the service unit with systemd's own verifier. The copy checked runs
# the built program (the packaged path does not exist here) and names no
# manual page (none is installed here); everything else is as shipped.
set -euo pipefail
unit=$1 program=$2 work=$3
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 77; }
rm -rf "$work" && mkdir -p "$work"
sed -e "s|^ExecStart=/usr/bin/pellora |ExecStart=$program |" -e '/^Documentation=/d' "$unit" > "$work/pellora.service"
grep -q "^ExecStart=$program " "$work/pellora.service"
# The verifier passes a unit with ignored lines and only says so: any word
# from it is a fault.
complaints=$(systemd-analyze verify "$work/pellora.service" 2>&1) || { echo "$complaints"; exit 1; }
[ -z "$complaints" ] || { echo "$complaints"; exit 1; }
echo "verified"
