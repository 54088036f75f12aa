#!/usr/bin/env bash
# Makes the Debian packages from this build with CPack, unpacks them into an
# empty root and checks what lands there: files, modes, control fields, the
# installed program, the extension where PostgreSQL 15 looks, and the
# maintainer scripts run against that root. The scripts' user step (adduser)
# is left out there: it would change this machine's accounts.
set -euo pipefail
cpack=$1 build=$2 source=$3 version=$4 pg_config=$5 with_config=$6 work=$7
command -v dpkg-deb >/dev/null || { echo "dpkg-deb is not installed"; exit 77; }
command -v dpkg-shlibdeps >/dev/null || { echo "dpkg-shlibdeps is not installed"; exit 77; }

fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$work" && mkdir -p "$work"
"$cpack" --config "$build/CPackConfig.cmake" -B "$work/debs" > "$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack"; }
arch=$(dpkg --print-architecture)
server=$work/debs/pellora_${version}_$arch.deb
extension=$work/debs/postgresql-15-pellora_${version}_$arch.deb
window=$work/debs/pellora-config_${version}_$arch.deb
[[ -f "$server" && -f "$extension" ]] || { ls "$work/debs"; fail "the two packages were not made"; }
[[ "$with_config" != ON || -f "$window" ]] || { ls "$work/debs"; fail "pellora-config's package was not made"; }

field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$server" Package)" = pellora ] || fail "pellora's Package field"
[ "$(field "$server" Version)" = "$version" ] || fail "pellora's Version field"
# dpkg-shlibdeps found the libraries the programs link; the ones loaded on
# first use are named by hand. (The programs hold their own C++ runtime.)
libraries=(libc6 libglib2.0-0 libpq5 libodbc2 libcurl4 libssl3 libxlsxwriter4 libzip4 libfreetype6 libharfbuzz0b
           libharfbuzz-subset0 libfontconfig1 libmicrohttpd12 libsystemd0 libpangocairo-1.0-0 libcairo2 libpng16-16)
# The names in a relation field (Depends by default), one a line, without
# their versions or alternatives' bars. (grep reads to the end here: with
# pipefail, -q's early exit could fail the pipe.)
depends() { field "$1" "${2:-Depends}" | sed 's/ *([^)]*)//g; s/ *| */\n/g; s/, */\n/g'; }
for library in "${libraries[@]}"; do
  depends "$server" | grep -xF "$library" >/dev/null || fail "pellora does not depend on $library"
done
# The service package pulls nothing graphical: no Qt, X, Wayland or GTK in
# what it depends on, recommends or suggests.
graphical='qt[0-9]|libx11|libxcb|wayland|gtk|libgl1|libegl|libopengl|gui[0-9]'
for relation in Depends Recommends Suggests; do
  found=$(depends "$server" "$relation" | grep -iE "$graphical" || true)
  [ -z "$found" ] || fail "pellora's $relation names graphical packages: $found"
done
dpkg-deb -c "$server" | grep 'pellora-config' >/dev/null && fail "the pellora package holds pellora-config's files"
if [ "$with_config" = ON ]; then
  [ "$(field "$window" Package)" = pellora-config ] || fail "pellora-config's Package field"
  for library in libqt6widgets6 pellora; do
    depends "$window" | grep -xF "$library" >/dev/null || fail "pellora-config does not depend on $library"
  done
  [[ "$(field "$window" Depends)" == *"pellora (= $version)"* ]] || fail "pellora-config does not need this pellora"
fi
[ "$(field "$extension" Package)" = postgresql-15-pellora ] || fail "the extension's Package field"
depends "$extension" | grep -xF postgresql-15 >/dev/null || fail "the extension does not depend on postgresql-15"
info=$(dpkg-deb -I "$server")
for script in postinst prerm postrm; do
  grep -qE "^ *[0-9]+ bytes, +[0-9]+ lines +\\* +$script +#!/bin/sh" <<< "$info" \
    || fail "pellora has no executable $script"
done

root=$work/root
mkdir -p "$root"
dpkg-deb -x "$server" "$root"
dpkg-deb -x "$extension" "$root"
[ "$with_config" = ON ] && dpkg-deb -x "$window" "$root"

mode_is() {
  [ -f "$root$1" ] || fail "$1 is not installed"
  [ "$(stat -c %a "$root$1")" = "$2" ] || fail "$1 has mode $(stat -c %a "$root$1"), not $2"
}
programs=(pellora pelrun)
[ "$with_config" = ON ] && programs+=(pellora-config)
for program in "${programs[@]}"; do mode_is "/usr/bin/$program" 755; done
mode_is /usr/lib/systemd/system/pellora.service 644
# The unit starts the program the package installs.
start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$root/usr/lib/systemd/system/pellora.service")
[ -x "$root$start" ] || fail "the unit starts $start, which is not installed"

pages=(man1/pellora.1 man8/pelrun.8)
[ "$with_config" = ON ] && pages+=(man1/pellora-config.1)
for page in "${pages[@]}"; do
  mode_is "/usr/share/man/$page.gz" 644
  gzip -t "$root/usr/share/man/$page.gz" || fail "$page.gz is not gzip"
done
[ -z "$(find "$root/usr/share/man" -type f ! -name '*.gz')" ] || fail "a manual page is not gzipped"
for doc in README.md "$source"/docs/*.md; do
  mode_is "/usr/share/doc/pellora/$(basename "$doc")" 644
done
# Each package's copyright file, in the machine-readable format.
packages=(pellora postgresql-15-pellora)
[ "$with_config" = ON ] && packages+=(pellora-config)
for package in "${packages[@]}"; do
  mode_is "/usr/share/doc/$package/copyright" 644
  head -n 1 "$root/usr/share/doc/$package/copyright" \
    | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    || fail "$package's copyright file is not machine-readable"
done

# The template is the source's install/, with linked files as real files.
template=$root/usr/share/pellora/install
[ -z "$(find "$template" -type l)" ] || fail "the template holds links"
diff -r "$source/install" "$template" || fail "the template differs from install/"

pkglibdir=$("$pg_config" --pkglibdir) sharedir=$("$pg_config" --sharedir)
for file in "$pkglibdir/pellora.so" "$sharedir/extension/pellora.control" "$sharedir/extension/pellora--1.0.sql"; do
  [ -f "$root$file" ] || fail "$file is not where PostgreSQL 15 looks"
done
outside=$(dpkg-deb -c "$extension" | grep -v '^d' | awk '{print $6}' \
  | grep -vE "^\.($pkglibdir|$sharedir/extension)/" | grep -vx './usr/share/doc/postgresql-15-pellora/copyright' || true)
[ -z "$outside" ] || fail "the extension's package holds files outside PostgreSQL's folders (and its copyright): $outside"

[[ $("$root/usr/bin/pellora" --version) == *"$version"* ]] || fail "the installed pellora --version"

# postinst makes the folder from the packaged template, which the installed
# program finds beside itself: a file added to it shows it was the one used.
dpkg-deb -e "$server" "$work/control"
echo packaged > "$template/from-package.txt"
home=$root/var/lib/pellora
PELLORA_CHECK_ROOT=$root sh "$work/control/postinst" configure
[ "$(stat -c %a "$home")" = 750 ] || fail "the folder has mode $(stat -c %a "$home"), not 750"
for file in Pellora.ini Pellora.key Queue.xml from-package.txt; do
  [ -f "$home/$file" ] || fail "postinst did not make $file"
done
# An upgrade keeps the administrator's folder as it is.
echo "; edited" >> "$home/Pellora.ini"
PELLORA_CHECK_ROOT=$root sh "$work/control/postinst" configure
grep -q "^; edited" "$home/Pellora.ini" || fail "postinst changed an existing folder"
PELLORA_CHECK_ROOT=$root sh "$work/control/prerm" remove
PELLORA_CHECK_ROOT=$root sh "$work/control/postrm" remove
[ -f "$home/Pellora.ini" ] || fail "postrm remove took the folder"
PELLORA_CHECK_ROOT=$root sh "$work/control/postrm" purge
[ ! -e "$home" ] || fail "postrm purge left the folder"

# A failed init leaves no folder behind, so that the next configure retries.
broken=$work/broken
mkdir -p "$broken/usr/bin" && cp "$(type -P false)" "$broken/usr/bin/pellora"
if PELLORA_CHECK_ROOT=$broken sh "$work/control/postinst" configure 2>/dev/null; then
  fail "postinst passed a failed init"
fi
[ ! -e "$broken/var/lib/pellora" ] || fail "a failed init left its folder"
echo "packages installed"
