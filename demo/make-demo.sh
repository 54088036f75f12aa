#!/usr/bin/env bash
# Makes the demo installation and sends the demo report with a built pellora
# program; scripts/demo runs it after installing and building, the tests run
# it against their own build.
#
#   demo/make-demo.sh <pellora program> <installation folder>
set -euo pipefail
cd "$(dirname "$0")/.."
pellora=$(realpath "$1")
home=$(realpath -m "$2")
marker=.pellora-demo

# Only a folder this script made is ever replaced.
if [ -e "$home" ]; then
  if [ ! -e "$home/$marker" ]; then
    echo "$home exists and was not made by the demo; name another folder." >&2
    exit 1
  fi
  rm -rf -- "$home"
fi

echo "== Installation folder: $home"
"$pellora" init "$home"
touch "$home/$marker"
cat demo/demo-settings.ini >> "$home/Pellora.ini"
mkdir -p "$home/Pickup" "$home/Exports"

echo "== Sample data: $home/sales.db (from demo/sample-data.sql)"
sqlite3 "$home/sales.db" < demo/sample-data.sql
sqlite3 -header -csv "$home/sales.db" < demo/price-list.sql > "$home/Exports/price-list.csv"

echo "== pellora send"
message='<h2>Weekly sales</h2>
<p>Good morning. These are the figures of the week.</p>
{Query1}
{Query2}
<p>The current price list is attached.</p>'
"$pellora" --home "$home" send \
  --sql-server DEMO \
  --recipients "sales-team@demo.example" \
  --subject "Weekly sales report" \
  --message "$message" \
  --query "$(cat demo/report.sql)" \
  --attachments "$home/Exports/price-list.csv"

echo
python3 demo/show-message.py "$home/Pickup"
