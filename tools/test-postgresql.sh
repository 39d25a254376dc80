#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the service's tests.
#   start STATE   creates a cluster in a fresh temporary directory, started as an unprivileged user on a
#                 free loopback port with a random password; writes its connection URL to STATE/url
#   stop STATE    stops it and removes it
#   stop-dir DIR  the same for the cluster in DIR
# A watchdog stops the cluster as well when the process that started it (the test runner) ends, so an
# interrupted run leaves nothing behind.
set -euo pipefail
command=${1:?start or stop}
state=${2:?state directory}
bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)

stop_dir() {
  local dir=$1 pid
  case $dir in /tmp/quillet-pg-*) ;; *) return 0 ;; esac
  if [ -d "$dir/data" ]; then
    if ! run "$bin/pg_ctl" -D "$dir/data" -m fast -t 20 stop >/dev/null 2>&1; then
      # The postmaster by its own pid, never by a name pattern.
      pid=$(head -n 1 "$dir/data/postmaster.pid" 2>/dev/null || true)
      [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$dir"
}

stop() {
  [ -f "$state/dir" ] && stop_dir "$(cat "$state/dir")"
  rm -f "$state/dir" "$state/url"
}

# PostgreSQL refuses to run as root.
run() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi
}

case $command in
  stop) stop ;;
  stop-dir) stop_dir "$state" ;;
  start)
    stop
    mkdir -p "$state"
    dir=$(mktemp -d /tmp/quillet-pg-XXXXXX)
    echo "$dir" > "$state/dir"
    trap 'stop' ERR
    [ "$(id -u)" -eq 0 ] && chown nobody "$dir"
    password=$(head -c 24 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')
    (umask 077 && printf '%s\n' "$password" > "$dir/password")
    [ "$(id -u)" -eq 0 ] && chown nobody "$dir/password"
    run "$bin/initdb" -D "$dir/data" -U quillet --auth=scram-sha-256 --pwfile="$dir/password" -E UTF8 \
      --no-locale --no-sync >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; false; }
    rm -f "$dir/password"
    started=""
    for _ in $(seq 1 20); do
      port=$((20000 + RANDOM % 40000))
      if run "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
        -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c max_connections=300" start >/dev/null 2>&1; then
        started=$port
        break
      fi
    done
    if [ -z "$started" ]; then
      echo "PostgreSQL did not start:" >&2
      cat "$dir/server.log" >&2 || true
      false
    fi
    (umask 077 && echo "postgresql://quillet:$password@127.0.0.1:$started/postgres" > "$state/url")
    runner=$PPID
    setsid bash -c "while kill -0 $runner 2>/dev/null && [ -d '$dir/data' ]; do sleep 2; done; '$0' stop-dir '$dir'" \
      </dev/null >/dev/null 2>&1 &
    echo "PostgreSQL $(run "$bin/postgres" --version | awk '{print $3}') on 127.0.0.1:$started ($dir)"
    ;;
  *) echo "usage: $0 start|stop STATE" >&2; exit 2 ;;
esac
