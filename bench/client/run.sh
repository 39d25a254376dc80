#!/usr/bin/env bash
# The interface's figures in Debian's chromium: edit-to-other-device latency, a 5 MB document, and another
# device's save merged into an edit waiting in it, the Markdown editor beside the plain text one, and a large
# account exported and imported again.
# Usage: bench/client/run.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
if [ ! -d "$here/node_modules" ] || [ "$here/package-lock.json" -nt "$here/node_modules" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --silent)
fi
echo "== interface (bench/client)"
node "$here/bench.mjs" "$build/service/quillet-service" "$top/shared/client/dist"
node "$here/spreadsheet.mjs" "$build/service/quillet-service" "$top/shared/client/dist"
node "$here/search.mjs" "$build/service/quillet-service" "$top/shared/client/dist"
node "$here/history.mjs" "$build/service/quillet-service" "$top/shared/client/dist"
node "$here/merge.mjs" "$build/service/quillet-service" "$top/shared/client/dist"
node "$here/markdown.mjs" "$build/service/quillet-service" "$top/shared/client/dist"
node "$here/transfer.mjs" "$build/service/quillet-service" "$top/shared/client/dist"
