#!/usr/bin/env bash
# The several-instances benchmark on a throwaway PostgreSQL cluster, stopped however this script ends.
set -euo pipefail
build=${1:?build directory}
shift  # the rest: seconds of save load, idle sockets (see instances.cpp)
top=$(cd "$(dirname "$0")/../.." && pwd)
state=$(mktemp -d /tmp/quillet-bench-pg-XXXXXX)
trap '"$top/tools/test-postgresql.sh" stop "$state"; rm -rf "$state"' EXIT
"$top/tools/test-postgresql.sh" start "$state" >/dev/null
"$build/bench/instances/service_instances" "$build/service/quillet-service" "$(cat "$state/url")" "$@"
