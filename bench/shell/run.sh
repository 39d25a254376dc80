#!/usr/bin/env bash
# Figures for the desktop shell: cold start to the first frame of the interface (the first-run introduction on a fresh home) and resident memory
# once loaded, each beside a minimal WebKitGTK window that loads the same files from disk (measured in
# the same run, alternating), and the program's size. Prints figures; passes or fails nothing.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
top=$(cd "$(dirname "$0")/../.." && pwd)
runs=${QUILLET_BENCH_RUNS:-11}
program=$build/windows/quillet-windows
floor=$build/bench/shell/shell_floor
dist=$top/shared/client/dist

for needed in "$program" "$floor" "$build/bench/shell/shell_start_bench"; do
  [ -x "$needed" ] || { echo "shell bench: $needed is not built" >&2; exit 1; }
done

echo "== desktop shell: $runs starts each, fresh home, no service running (the first-run introduction shows) =="
fd_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fd_file" 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; rm -f "$fd_file"' EXIT
for _ in $(seq 100); do [ -s "$fd_file" ] && break; sleep 0.05; done
display=:$(head -n 1 "$fd_file")

DISPLAY=$display "$build/bench/shell/shell_start_bench" "$runs" "$program" -- "$floor" "$dist"

stripped=$(mktemp)
objcopy --strip-all "$program" "$stripped"
printf 'binary size: %s bytes as built, %s bytes stripped\n' "$(stat -c %s "$program")" "$(stat -c %s "$stripped")"
rm -f "$stripped"
