#!/usr/bin/env bash
# Installs the packages made by packaging_debian_packages with the real dpkg,
# as on a fresh machine, then purges them: adduser, runuser and `pellora init`
# run for real. /usr, /etc and /var are overlays in a mount namespace of this
# test's own, so the machine's accounts, files and dpkg database stay as
# they were. Needs root, unshare and overlayfs; skipped without them.
set -euo pipefail
debs=$1 version=$2 work=$3
fail() { echo "FAIL: $*"; exit 1; }

if [ "${PELLORA_IN_NAMESPACE:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "not root: dpkg cannot install"; exit 77; }
  command -v unshare >/dev/null || { echo "unshare is not installed"; exit 77; }
  arch=$(dpkg --print-architecture)
  for package in pellora postgresql-15-pellora; do
    [ -f "$debs/${package}_${version}_$arch.deb" ] || fail "$package was not made"
  done
  rm -rf "$work" && mkdir -p "$work"
  unshare --mount --propagation private true 2>/dev/null || { echo "no mount namespace here"; exit 77; }
  exec env PELLORA_IN_NAMESPACE=1 unshare --mount --propagation private -- bash "$0" "$@"
fi

for folder in usr etc var; do
  mkdir -p "$work/$folder-upper" "$work/$folder-work"
  mount -t overlay overlay -o "lowerdir=/$folder,upperdir=$work/$folder-upper,workdir=$work/$folder-work" "/$folder" \
    || { echo "no overlayfs here"; exit 77; }
done
# Installed already on this machine: the test would change nothing.
! dpkg-query -W pellora >/dev/null 2>&1 || { echo "pellora is installed on this machine"; exit 77; }
getent passwd pellora >/dev/null && { echo "this machine has a pellora user"; exit 77; }

arch=$(dpkg --print-architecture)
# Triggers (man-db's index, postgresql-common's dictionaries) are left
# pending: they take seconds and nothing here reads what they make.
DEBIAN_FRONTEND=noninteractive dpkg --no-triggers -i "$debs/pellora_${version}_$arch.deb" \
  "$debs/postgresql-15-pellora_${version}_$arch.deb" > "$work/dpkg.log" 2>&1 \
  || { cat "$work/dpkg.log"; fail "dpkg -i"; }

getent passwd pellora >/dev/null || fail "no user pellora"
[ "$(stat -c '%a %U:%G' /var/lib/pellora)" = "750 pellora:pellora" ] \
  || fail "/var/lib/pellora is $(stat -c '%a %U:%G' /var/lib/pellora)"
for file in Pellora.ini Pellora.key; do
  [ "$(stat -c %U "/var/lib/pellora/$file")" = pellora ] || fail "$file is not pellora's"
done
# The user can read its settings; the daemon is neither enabled nor started.
runuser -u pellora -- pellora --home /var/lib/pellora history --since 1h > /dev/null \
  || fail "pellora cannot use its folder"
[ ! -e /etc/systemd/system/multi-user.target.wants/pellora.service ] || fail "the service was enabled"

# systemd does not run here: the maintainer scripts see it running through
# /run/systemd/system of this namespace, and its tools, stood in for in the
# /usr overlay, write down how they were called. The administrator had
# enabled the service.
mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system
calls=$work/systemd-calls
for tool in deb-systemd-invoke deb-systemd-helper systemctl; do
  printf '#!/bin/sh\necho "%s $*" >> %s\n' "$tool" "$calls" > "/usr/bin/$tool"
  chmod 755 "/usr/bin/$tool"
done
mkdir -p /etc/systemd/system/multi-user.target.wants
ln -s /usr/lib/systemd/system/pellora.service /etc/systemd/system/multi-user.target.wants/pellora.service
dpkg --no-triggers --remove pellora > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --remove"; }
[ -f /var/lib/pellora/Pellora.ini ] || fail "removing took /var/lib/pellora"
# Stopped and disabled while the unit was still there, before the program went.
[ "$(sed -n 1,2p "$calls")" = "deb-systemd-invoke stop pellora.service
deb-systemd-helper disable pellora.service" ] || { cat "$calls"; fail "remove did not stop and disable the unit first"; }
: > "$calls"
dpkg --no-triggers --purge pellora postgresql-15-pellora > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
[ ! -e /var/lib/pellora ] || fail "purging left /var/lib/pellora"
grep -qx "deb-systemd-invoke stop pellora.service" "$calls" || { cat "$calls"; fail "purge did not stop the daemon first"; }
grep -qx "deb-systemd-helper purge pellora.service" "$calls" || { cat "$calls"; fail "purge did not purge the unit's state"; }
echo "installed and purged"
