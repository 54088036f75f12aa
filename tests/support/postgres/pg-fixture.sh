#!/usr/bin/env bash
# Starts and stops the throw-away PostgreSQL cluster that database tests share,
# and registers Debian's PostgreSQL ODBC driver in a private unixODBC folder.
#   pg-fixture.sh start|stop STATE_DIR PORT DRIVER_NAME
# The server listens only on a socket inside STATE_DIR (no TCP), trusts its
# superuser there, and everything lives below STATE_DIR, so stop leaves
# nothing behind.
set -euo pipefail

action=${1:?start or stop}
state=${2:?state folder}
port=${3:?port}
driver_name=${4:?ODBC driver name}

data=$state/data
odbc=$state/odbc

pg_bin() {
    local dir
    dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
    [ -n "$dir" ] || { echo "PostgreSQL server binaries not found (install postgresql)" >&2; exit 1; }
    echo "$dir"
}

# CI runs as root, and PostgreSQL refuses to run as root.
as_owner() {
    if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

stop_server() {
    if [ -f "$data/postmaster.pid" ]; then
        as_owner "$(pg_bin)/pg_ctl" -D "$data" -m fast -w -t 60 stop >/dev/null 2>&1 ||
            as_owner "$(pg_bin)/pg_ctl" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
}

unregister_driver() {
    if [ -f "$odbc/odbcinst.ini" ]; then
        ODBCSYSINI=$odbc odbcinst -u -d -n "$driver_name" >/dev/null 2>&1 || true
    fi
}

driver_library() {
    local lib
    lib=$(dpkg -L odbc-postgresql 2>/dev/null | grep '/psqlodbcw\.so$' | head -n 1)
    [ -n "$lib" ] || { echo "psqlodbcw.so not found (install odbc-postgresql)" >&2; exit 1; }
    echo "$lib"
}

start() {
    # A cluster left over by an interrupted run is discarded first.
    stop_server
    rm -rf "$state"
    mkdir -p "$data" "$odbc"
    chmod 700 "$state"
    if [ "$(id -u)" -eq 0 ]; then chown -R postgres: "$state"; fi

    local bin
    bin=$(pg_bin)
    as_owner "$bin/initdb" -D "$data" -U postgres -A trust -E UTF8 --locale=C --no-sync >"$state/initdb.log" 2>&1 ||
        { cat "$state/initdb.log" >&2; exit 1; }
    # The superuser is trusted on the socket; every other role logs in with
    # its password, so that password handling is tested for real.
    printf 'local all postgres trust\nlocal all all scram-sha-256\n' >"$data/pg_hba.conf"
    if [ "$(id -u)" -eq 0 ]; then chown postgres: "$data/pg_hba.conf"; fi
    if ! as_owner "$bin/pg_ctl" -D "$data" -l "$state/server.log" -w -t 60 \
            -o "-c listen_addresses='' -c unix_socket_directories='$state' -p $port -c fsync=off -c full_page_writes=off" \
            start >/dev/null; then
        cat "$state/server.log" >&2
        exit 1
    fi

    # Registered through odbcinst in a folder of our own, so the machine's
    # /etc/odbcinst.ini is never touched.
    printf '[%s]\nDescription=PostgreSQL for Pellora tests\nDriver=%s\n' \
        "$driver_name" "$(driver_library)" >"$odbc/driver.template"
    ODBCSYSINI=$odbc odbcinst -i -d -f "$odbc/driver.template" >/dev/null
    : >"$odbc/odbc.ini"
    echo "PostgreSQL ready: socket folder $state, port $port, ODBC driver '$driver_name'"
}

stop() {
    stop_server
    unregister_driver
    rm -rf "$state"
}

case $action in
    start) start ;;
    stop) stop ;;
    *) echo "unknown action: $action" >&2; exit 2 ;;
esac
