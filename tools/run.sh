#!/usr/bin/env bash
# Starts the local service on SQLite with the web build, then opens the desktop window when there is a
# display, else prints the web address. Ctrl-C stops everything.
set -euo pipefail
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
service="$top/$build/service/quillet-service"
shell="$top/$build/windows/quillet-windows"
port=${QUILLET_PORT:-8787}

args=(serve --port "$port" --data-dir "$top/var")
[ -d "$top/shared/client/dist" ] && args+=(--web-root "$top/shared/client/dist")
"$service" "${args[@]}" &
service_pid=$!
trap 'kill $service_pid 2>/dev/null || true' EXIT INT TERM

for _ in $(seq 50); do
  curl -fsS "http://127.0.0.1:$port/quillet/health" >/dev/null 2>&1 && break
  sleep 0.1
done

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$shell" ]; then
  "$shell"
else
  echo "Corvelle is served at http://127.0.0.1:$port/ (press Ctrl-C to stop)"
  wait $service_pid
fi
