#!/usr/bin/env bash
# Renders the sample report with the installation's stylesheets in headless
# Chromium and saves a screenshot, to check how the default style looks.
# Needs Debian's chromium (apt-get install chromium); it is not part of setup.
#   bench/format/stylesheet-screenshot.sh BUILD_DIR [OUTPUT.png]
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:?build folder that holds bench/format/format_sample}
output=${2:-$build/stylesheet-sample.png}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sample=$(find "$build" -type f -name format_sample -perm -u+x | head -n 1)
[ -n "$sample" ] || { echo "format_sample not found under $build" >&2; exit 1; }
"$sample" install > "$work/report.html"
chromium --headless --no-sandbox --disable-gpu --hide-scrollbars \
  --user-data-dir="$work/profile" --window-size=1000,820 \
  --screenshot="$(realpath -m "$output")" "file://$work/report.html"
echo "screenshot: $output"
