#!/usr/bin/env bash
# Runs every benchmark against the fresh build and prints its figures.
set -euo pipefail
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/$build/bench/service/service_load" "$top/$build/service/quillet-service"
for extra in "$top"/bench/*/run.sh; do
  [ -x "$extra" ] && "$extra" "$top/$build"
done
