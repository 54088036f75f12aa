#!/usr/bin/env bash
# Every option and command that a program's --help names is in its manual
# page, as man shows it.
set -euo pipefail
page=$1; shift
command -v man >/dev/null || { echo "man is not installed"; exit 77; }
text=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
[ -n "$text" ] || { echo "$page does not render"; exit 1; }
missing=0
# Each remaining argument is one help command, words separated by ":".
for call in "$@"; do
  IFS=: read -r -a words <<< "$call"
  help=$(env -u DISPLAY QT_QPA_PLATFORM=offscreen "${words[@]}" --help)
  names=$(grep -oE -- '--[a-z][a-z-]+' <<< "$help" | sort -u || true)
  # Subcommands are listed after "Subcommands:", one per line.
  names+=$'\n'$(sed -n '/^Subcommands:/,$p' <<< "$help" | awk 'NR > 1 && NF {print $1}')
  for name in $names; do
    grep -qF -- "$name" <<< "$text" || { echo "${words[*]}: $name is not in $page"; missing=1; }
  done
done
[ $missing -eq 0 ] && echo "agrees"
