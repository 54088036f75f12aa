#!/usr/bin/env bash
# Starts and stops the throw-away MariaDB server that database tests share.
#   mariadb-fixture.sh start|stop STATE_DIR
# The server listens only on STATE_DIR/socket (no TCP); root logs in there
# by the socket's peer user, and everything lives below STATE_DIR.
set -euo pipefail

action=${1:?start or stop}
state=${2:?state folder}
data=$state/data
socket=$state/socket

stop_server() {
    [ -f "$state/pid" ] || return 0
    local pid
    pid=$(cat "$state/pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    rm -f "$state/pid"
}

case $action in
start)
    stop_server
    rm -rf "$state"
    mkdir -p "$state"
    command -v mariadbd >/dev/null || [ -x /usr/sbin/mariadbd ] || { echo "mariadbd not found (install mariadb-server)" >&2; exit 1; }
    mariadb-install-db --no-defaults --datadir="$data" --user="$(id -un)" \
        --auth-root-authentication-method=socket --skip-test-db >"$state/install.log" 2>&1
    /usr/sbin/mariadbd --no-defaults --datadir="$data" --socket="$socket" --skip-networking \
        --user="$(id -un)" --pid-file="$state/pid" --log-error="$state/error.log" \
        --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci &
    for _ in $(seq 300); do
        mariadb --no-defaults -S "$socket" -u root -e "select 1" >/dev/null 2>&1 && exit 0
        sleep 0.1
    done
    echo "MariaDB did not start:" >&2
    cat "$state/error.log" >&2
    exit 1
    ;;
stop)
    stop_server
    rm -rf "$state"
    ;;
esac
