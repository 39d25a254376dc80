#!/usr/bin/env bash
# Runs every fuzz target of a libFuzzer build for a bounded time and prints what each reached.
# Usage: service/fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]
set -euo pipefail
build=$1
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for seeds in "$here"/corpus/*/; do
  target=$(basename "$seeds")
  found="$build/corpus/$target"  # new inputs the run finds; the seeds in the repository stay as they are
  mkdir -p "$found" "$build/crashes"
  log="$build/$target.log"
  if ! "$build/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/crashes/$target-" "$found" "$seeds" >"$log" 2>&1; then
    status=1
    echo "$target: FAILED, see $log and $build/crashes/"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1)
  echo "$target: ${runs:-?} runs, ${rate:-?} exec/s, $cov, corpus $(ls "$found" | wc -l) found + $(ls "$seeds" | wc -l) seeds"
done
exit $status
