#!/usr/bin/env bash
# The layer check must refuse an include that runs up the layers: a copy of
# the sources where the query layer includes the renderer's dispatch.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp -r "$root/src" "$root/scripts" "$copy/"
echo '#include "server/render/GridDispatch.h"' >>"$copy/src/server/query/SqlDialect.cpp"
if output=$(python3 "$copy/scripts/check-layers" --root "$copy"); then
    echo "the check accepted an upward include" >&2
    exit 1
fi
expected="src/server/query/SqlDialect.cpp:"
grep -q "^$expected.*includes server/render/GridDispatch.h, but layer 'query' may use only" <<<"$output" || {
    echo "the check failed without naming the include: $output" >&2
    exit 1
}
echo "refused: $output"
