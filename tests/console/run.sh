#!/usr/bin/env bash
# The console's browser suite against the real service, on SQLite and on PostgreSQL (the
# cluster that KV_TEST_PG_URI names, else a throwaway one of its own): an account made with the service's own command, machines
# registered through /dr.php with the program's sealing (console_seed), then Debian's chromium
# driven through every page (console.test.mjs). Screenshots go to BUILD/console-screenshots.
#
#   tests/console/run.sh [BUILD]     (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
service_binary=$build/tools/kv-registration-service/kv-registration-service
seed=$build/tests/console/console_seed
certs=$build/tests/tools/certs
shots=$build/console-screenshots
password='browser test password'

[ -f "$certs/ca.pem" ] || bash "$here/../tools/make_test_certificates.sh" "$certs"
# playwright-core alone, as the lock file pins it; the browser is the system's.
(cd "$here" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)

work=$(mktemp -d)
service_pid=
own_cluster=
cleanup() {
    if [ -n "$service_pid" ]; then
        kill "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    if [ -n "$own_cluster" ]; then
        bash "$here/../../scripts/pg-test-cluster.sh" stop "$own_cluster" >/dev/null 2>&1 || true
        rm -rf "$own_cluster"
    fi
    rm -rf "$work"
}
trap cleanup EXIT

run_against() {
    local name=$1 db=$2
    for account in anna throttled; do
        printf '%s\n' "$password" | "$service_binary" --db "$db" --add-console-account "$account"
    done
    # Sessions end after 8 idle seconds here, so that the suite can wait for one to run out.
    "$service_binary" --port 0 --cert "$certs/server.pem" --key "$certs/server-key.pem" \
        --db "$db" --console-listen 127.0.0.1:0 --console-test-lifetimes 8,3600 \
        >"$work/$name.out" 2>"$work/$name.err" &
    service_pid=$!
    for _ in $(seq 100); do
        grep -q '^console listening on ' "$work/$name.out" 2>/dev/null && break
        sleep 0.1
    done
    local service_url console_url
    service_url=$(sed -n 's/^listening on //p' "$work/$name.out")
    console_url=$(sed -n 's/^console listening on \(.*\)\/$/\1/p' "$work/$name.out")
    [ -n "$console_url" ] || { cat "$work/$name.err"; exit 1; }
    mkdir -p "$work/$name.offline"
    "$seed" "$service_url" "$certs/ca.pem" "$work/$name.offline" >"$work/$name.seed"
    # An import from the command line, for the events page: the damaged file, refused (exit 3).
    local code=0
    "$service_binary" --db "$db" --import "$(sed -n 's/^offline_damaged=//p' "$work/$name.seed")" \
        --sender orders@brandt-maschinen.example >"$work/$name.import" 2>&1 || code=$?
    [ "$code" = 3 ] || { cat "$work/$name.import"; exit 1; }
    echo "console browser tests on $name ($console_url)"
    (cd "$here" && CONSOLE_URL=$console_url CONSOLE_PASSWORD=$password \
        CONSOLE_SEED=$work/$name.seed CONSOLE_SHOTS=$shots/$name \
        node --test console.test.mjs)
    kill "$service_pid"
    wait "$service_pid" || true
    service_pid=
}

run_against sqlite "$work/registrations.sqlite"
pg_uri=${KV_TEST_PG_URI:-}
if [ -z "$pg_uri" ]; then
    # Short and under /tmp, where the server's user reaches its socket.
    own_cluster=$(mktemp -d /tmp/kv-pg-console.XXXXXX)
    chmod 755 "$own_cluster"
    pg_uri=$(bash "$here/../../scripts/pg-test-cluster.sh" start "$own_cluster" | tail -n 1)
fi
psql -q "$pg_uri" -c 'DROP DATABASE IF EXISTS kv_console_browser' \
    -c 'CREATE DATABASE kv_console_browser'
run_against postgres "${pg_uri/\/postgres\?//kv_console_browser?}"
psql -q "$pg_uri" -c 'DROP DATABASE kv_console_browser WITH (FORCE)'

