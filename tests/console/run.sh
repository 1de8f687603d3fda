#!/usr/bin/env bash
# The console's browser suite against the real service, on SQLite and on PostgreSQL (the
# cluster that KV_TEST_PG_URI names, else a throwaway one of its own): an account made with the service's own command, machines
# registered through /dr.php with the program's sealing (console_seed), then Debian's chromium
# driven through every page (console.test.mjs); then, on a fresh store, the request loop from a
# registration to a checked key (requests.test.mjs) with two consoles, one holding a signing key.
# Screenshots go to BUILD/console-screenshots.
#
#   tests/console/run.sh [BUILD]     (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
service_binary=$build/tools/kv-registration-service/kv-registration-service
seed=$build/tests/console/console_seed
key_fixture=$build/tests/key/kv-key-fixture
certs=$build/tests/tools/certs
shots=$build/console-screenshots
password='browser test password'

[ -f "$certs/ca.pem" ] || bash "$here/../tools/make_test_certificates.sh" "$certs"
# playwright-core alone, as the lock file pins it; the browser is the system's.
(cd "$here" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)

work=$(mktemp -d)
service_pid=
plain_pid=
own_cluster=
cleanup() {
    for pid in $service_pid $plain_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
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

# Starts the service with a console and extra arguments, output to $work/$1.out; sets
# started_pid, started_url (registration) and started_console.
start_service() {
    local name=$1 db=$2
    shift 2
    "$service_binary" --port 0 --cert "$certs/server.pem" --key "$certs/server-key.pem" \
        --db "$db" --console-listen 127.0.0.1:0 "$@" >"$work/$name.out" 2>"$work/$name.err" &
    started_pid=$!
    for _ in $(seq 100); do
        grep -q '^console listening on ' "$work/$name.out" 2>/dev/null && break
        sleep 0.1
    done
    started_url=$(sed -n 's/^listening on //p' "$work/$name.out")
    started_console=$(sed -n 's/^console listening on \(.*\)\/$/\1/p' "$work/$name.out")
    [ -n "$started_console" ] || { cat "$work/$name.err"; exit 1; }
}

# The request loop on an empty store: accounts of each role, two key features, a console that
# issues keys and one (over the same store) that cannot.
run_requests_against() {
    local name=$1 db=$2
    for account in anna:issuer sam:staff vera:viewer; do
        printf '%s\n' "$password" | "$service_binary" --db "$db" \
            --add-console-account "${account%%:*}" --role "${account##*:}"
    done
    for feature in reports multi-seat; do
        "$service_binary" --db "$db" --add-key-feature "$feature"
    done
    local verifying
    verifying=$("$service_binary" --new-signing-key "$work/$name.signing" |
        sed -n 's/^verifying key: //p')
    start_service "$name-issuing" "$db" --signing-key "$work/$name.signing"
    service_pid=$started_pid
    local service_url=$started_url console_url=$started_console
    start_service "$name-plain" "$db"
    plain_pid=$started_pid
    local plain_url=$started_console
    mkdir -p "$work/$name.loop"
    "$seed" "$service_url" "$certs/ca.pem" --loop "$work/$name.loop" >"$work/$name.loop.seed"
    echo "request loop browser tests on $name ($console_url, without a signing key $plain_url)"
    (cd "$here" && CONSOLE_URL=$console_url CONSOLE_PLAIN_URL=$plain_url \
        CONSOLE_PASSWORD=$password CONSOLE_SEED=$work/$name.loop.seed \
        CONSOLE_SHOTS=$shots/$name-requests KEY_FIXTURE=$key_fixture VERIFYING_KEY=$verifying \
        SEED_BINARY=$seed SERVICE_URL=$service_url CA_FILE=$certs/ca.pem \
        node --test requests.test.mjs)
    if grep -q "$(tail -c 65 "$work/$name.signing" | head -c 64)" "$work"/"$name"-*.err; then
        echo "the signing key is in a log" >&2
        exit 1
    fi
    kill "$service_pid" "$plain_pid"
    wait "$service_pid" || true
    wait "$plain_pid" || true
    service_pid=
    plain_pid=
}

run_against sqlite "$work/registrations.sqlite"
run_requests_against sqlite-loop "$work/loop.sqlite"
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
psql -q "$pg_uri" -c 'DROP DATABASE kv_console_browser WITH (FORCE)' \
    -c 'CREATE DATABASE kv_console_browser'
run_requests_against postgres-loop "${pg_uri/\/postgres\?//kv_console_browser?}"
psql -q "$pg_uri" -c 'DROP DATABASE kv_console_browser WITH (FORCE)'

