#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the tests, from Debian's postgresql package.
#
#   scripts/pg-test-cluster.sh start DIR [PORT]
#   scripts/pg-test-cluster.sh standby DIR PRIMARY_DIR
#   scripts/pg-test-cluster.sh promote DIR
#   scripts/pg-test-cluster.sh stop DIR
#
# start: creates the cluster in DIR/data (initdb, unless DIR already holds one: then it only
# starts it again) and starts the server listening on a Unix socket in DIR, and on 127.0.0.1
# PORT as well when a port is given. The server runs as an unprivileged user: the caller, or
# the "postgres" user when the caller is root (DIR and the directories above it must then be
# reachable by that user). Authentication is "trust" for the user "kv", reachable only through
# the socket in DIR and loopback. The last line printed is a libpq connection URI to the
# database "postgres" as user "kv".
# KV_PG_SERVER_OPTIONS, when set, is added to the server's options (such as
# "-c synchronous_standby_names=walreceiver" for a primary whose commits wait for a standby).
# standby: makes DIR a streaming standby of the cluster started in PRIMARY_DIR (pg_basebackup
# -R, through the primary's socket) and starts it as "start" does; its walreceiver connects as
# application "walreceiver".
# promote: makes the standby in DIR take writes (pg_ctl promote, waiting until it does).
# stop: stops the server (fast: sessions are ended) and leaves the files in DIR.
#
# The cluster runs with fsync off: it holds test data only, and a server stopped with pg_ctl
# still writes everything it committed. Committed-row checks in the tests go through the
# server's own commit, not through the disk.
set -euo pipefail

usage() {
    echo "usage: $0 start DIR [PORT] | standby DIR PRIMARY_DIR | promote DIR | stop DIR" >&2
    exit 1
}
(($# >= 2)) || usage
command=$1
dir=$2
port=${3:-}

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [[ -z $bindir || ! -x $bindir/pg_ctl ]]; then
    echo "$0: no PostgreSQL server found (install Debian's postgresql)" >&2
    exit 2
fi

as_owner() {
    if ((EUID == 0)); then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

case $command in
standby)
    primary=${3:-}
    [[ -n $primary ]] || usage
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    if ((EUID == 0)); then
        chown postgres: "$dir"
    fi
    as_owner "$bindir/pg_basebackup" -D "$dir/data" -R -X stream -c fast -h "$primary" \
        -p 5432 -U kv >"$dir/basebackup.log" 2>&1 || {
        cat "$dir/basebackup.log" >&2
        exit 2
    }
    exec bash "$0" start "$dir"
    ;;
promote)
    as_owner "$bindir/pg_ctl" -D "$dir/data" -w -t 30 promote >/dev/null
    ;;
start)
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    # The socket's path must fit in sockaddr_un.
    if ((${#dir} > 90)); then
        echo "$0: $dir is too long a path for the server's socket" >&2
        exit 2
    fi
    if ((EUID == 0)); then
        chown postgres: "$dir"
    fi
    if [[ ! -f $dir/data/PG_VERSION ]]; then
        as_owner "$bindir/initdb" -D "$dir/data" -U kv -A trust -E UTF8 --no-sync \
            >"$dir/initdb.log" 2>&1 || {
            cat "$dir/initdb.log" >&2
            exit 2
        }
    fi
    listen=""
    port_option=""
    if [[ -n $port ]]; then
        listen=127.0.0.1
        port_option="-p $port"
    fi
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
        -o "-c listen_addresses='$listen' -k $dir $port_option -c fsync=off \
            -c full_page_writes=off -c max_connections=200 ${KV_PG_SERVER_OPTIONS:-}" \
        start >/dev/null || {
        cat "$dir/server.log" >&2
        exit 2
    }
    socket_port=${port:-5432}
    echo "postgresql:///postgres?host=$dir&port=$socket_port&user=kv"
    ;;
stop)
    if [[ -f $dir/data/postmaster.pid ]]; then
        as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w -t 30 stop >/dev/null
    fi
    ;;
*)
    usage
    ;;
esac
