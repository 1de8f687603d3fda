#!/usr/bin/env bash
# The registration service under a connection flood and the memory of its idle connections,
# against an anchor: Debian's nginx on loopback over the same certificate (ECDSA P-256, made
# here), with its own prefix, configuration, pid and log files in the run's folder.
#
#   bench/service/run-flood-figures.sh [BUILD_DIR]
#
# Flood: kv_flood's flood (51 /24s x 32 connections, reopened as they close; silent TCP or
# TLS connections trickling a head) with an honest client from 127.0.0.1 posting 50 times, a
# new connection each: the answers it got, p50 and p99 of their latencies, and the server's
# peak memory (VmHWM; for nginx summed over master and workers). The service runs with
# --max-connections 512 (so that admission is what is measured) and with its default total.
#
# Memory: for 1,000 and 8,000 connections in each state (silent: connected, nothing sent;
# handshake: TLS handshake done, no request; kept-alive: one request answered, idle), a fresh
# server, its resident memory (VmRSS; nginx summed over its processes) before and with the
# connections held, and the difference per connection. Every deadline is set long (600 s) on
# both servers so that nothing is closed while it is measured.
#
# Nagle: kv_flood's nagle mode against each server (30 requests on a new connection each,
# with Nagle's algorithm on and with TCP_NODELAY): p50 of each and their ratio.
#
# Settings, from the environment:
#   KV_FLOOD_KINDS   flood kinds ("silent tls")    KV_FLOOD_REQUESTS  honest requests (50)
#   KV_FLOOD_COUNTS  held connections ("1000 8000")
#   KV_FLOOD_OUT     the run's folder (BUILD_DIR/bench/service/flood-<UTC time>)
# Takes about 5 minutes. The folder keeps results.txt (the table). Needs the default build and
# Debian's nginx; raises the descriptor limit to the hard limit. Not run by the tests.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
service=$build/tools/kv-registration-service/kv-registration-service
flood=$build/bench/service/kv_flood
kinds=${KV_FLOOD_KINDS:-silent tls}
requests=${KV_FLOOD_REQUESTS:-50}
counts=${KV_FLOOD_COUNTS:-1000 8000}
out=${KV_FLOOD_OUT:-$build/bench/service/flood-$(date -u +%Y%m%dT%H%M%SZ)}
nginx=$(command -v nginx || echo /usr/sbin/nginx)
python=/usr/bin/python3
[[ -x $python ]] || python=$(command -v python3)

fail() {
    echo "$0: $*" >&2
    exit 1
}
[[ -x $service && -x $flood ]] || fail "build the default preset first ($service, $flood)"
[[ -x $nginx ]] || fail "no nginx found (install Debian's nginx)"
ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) >= 20000)) || fail "the descriptor limit ($(ulimit -n)) is below 20000"

mkdir -p "$out"
work=$(mktemp -d)
server_pid=""
holder_pid=""
cleanup() {
    [[ -n $holder_pid ]] && kill "$holder_pid" 2>/dev/null
    [[ -n $server_pid ]] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid"
    rm -rf "$work"
}
trap cleanup EXIT

(
    cd "$work"
    umask 077
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
        -subj "/CN=kv-flood CA" -keyout ca-key.pem -out ca.pem 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
        -keyout server-key.pem -out server.csr 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n%s\n' \
        'extendedKeyUsage=serverAuth' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 \
        -extfile server.ext -out server.pem 2>/dev/null
)

free_port() {
    "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A field of /proc/PID/status in KiB, summed over PID and its children.
memory_kib() {
    local field=$1 pid=$2 sum=0 p
    for p in $pid $(pgrep -P "$pid" || true); do
        sum=$((sum + $(awk -v f="$field:" '$1 == f { print $2 }' "/proc/$p/status" 2>/dev/null || echo 0)))
    done
    echo "$sum"
}

# Starts nginx (two workers); sets server_pid and port.
start_nginx() {
    port=$(free_port)
    local dir=$work/nginx
    rm -rf "$dir" && mkdir -p "$dir"
    cat >"$dir/nginx.conf" <<EOF
worker_processes 2;
worker_rlimit_nofile 20000;
pid $dir/nginx.pid;
error_log $dir/error.log crit;
events {
    worker_connections 10000;
}
http {
    access_log off;
    client_body_temp_path $dir/client_body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    client_header_timeout ${1:-60}s;
    keepalive_timeout ${1:-75}s;
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $work/server.pem;
        ssl_certificate_key $work/server-key.pem;
        ssl_protocols TLSv1.2 TLSv1.3;
        location = /dr.php {
            default_type text/plain;
            return 200 "1";
        }
        location = /healthz {
            default_type text/plain;
            return 200 "ok";
        }
    }
}
EOF
    "$nginx" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" -g 'daemon off;' \
        >"$dir/stdout.log" 2>&1 &
    server_pid=$!
    local _
    for _ in $(seq 100); do
        [[ -s $dir/nginx.pid ]] && (($(pgrep -c -P "$server_pid" || true) >= 2)) && return 0
        sleep 0.05
    done
    fail "nginx did not start: $(tail -n 3 "$dir/error.log")"
}

# Starts the service with ARGS; sets server_pid and port.
start_service() {
    "$service" --cert "$work/server.pem" --key "$work/server-key.pem" --port 0 \
        --bench-no-store --db "$work/unused.sqlite" "$@" >"$work/service.out" \
        2>"$work/service.log" &
    server_pid=$!
    local _
    for _ in $(seq 100); do
        port=$(sed -n 's/^listening on https:\/\/[^:]*:\([0-9]*\)\/.*/\1/p' "$work/service.out")
        [[ -n $port ]] && return 0
        sleep 0.05
    done
    fail "the service did not start: $(tail -n 3 "$work/service.log")"
}

stop_server() {
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
}

long=(--first-byte-timeout 600 --handshake-timeout 600 --request-timeout 600
    --keep-alive-timeout 600)

{
    echo "## Flood: 51 /24s x 32 connections, reopened; an honest client posts $requests times"
    echo
    echo "| server | flood | honest answers | p50 ms | p99 ms | flood connects | peak MiB |"
    echo "|---|---|---|---|---|---|---|"
} >"$out/results.txt"
for kind in $kinds; do
    for server in nginx service-512 service-8192; do
        case $server in
        nginx) start_nginx ;;
        service-512) start_service --max-connections 512 ;;
        service-8192) start_service ;;
        esac
        line=$("$flood" flood --port "$port" --url "https://localhost:$port/dr.php" \
            --cacert "$work/ca.pem" --kind "$kind" --requests "$requests")
        peak=$(memory_kib VmHWM "$server_pid")
        stop_server
        "$python" - "$server" "$kind" "$peak" "$line" >>"$out/results.txt" <<'EOF'
import json, sys
r = json.loads(sys.argv[4])
print(f"| {sys.argv[1]} | {sys.argv[2]} | {r['answered']}/{r['requests']} | {r['p50_ms']} |"
      f" {r['p99_ms']} | {r['flood_connects']} | {int(sys.argv[3]) / 1024:.1f} |")
EOF
        tail -n 1 "$out/results.txt"
    done
done

{
    echo
    echo "## Memory per idle connection (resident memory held, over the connections)"
    echo
    echo "| server | state | connections | before MiB | held MiB | KiB a connection |"
    echo "|---|---|---|---|---|---|"
} >>"$out/results.txt"
for state in silent handshake kept-alive; do
    for count in $counts; do
        for server in nginx service; do
            if [[ $server == nginx ]]; then
                start_nginx 600
            else
                start_service "${long[@]}"
            fi
            sleep 0.5
            before=$(memory_kib VmRSS "$server_pid")
            mkfifo "$work/hold"
            "$flood" hold --port "$port" --count "$count" --state "$state" <"$work/hold" \
                >"$work/hold.out" &
            holder_pid=$!
            exec 9>"$work/hold"
            for _ in $(seq 600); do
                grep -q -e ready -e failed "$work/hold.out" && break
                sleep 0.1
            done
            sleep 1
            held=$(memory_kib VmRSS "$server_pid")
            status=$(cat "$work/hold.out")
            exec 9>&-
            wait "$holder_pid" || true
            holder_pid=""
            rm -f "$work/hold"
            stop_server
            [[ $status == "ready $count" ]] || echo "$0: $server $state $count: $status" >&2
            "$python" - "$server" "$state" "$count" "$before" "$held" >>"$out/results.txt" <<'EOF'
import sys
server, state, count, before, held = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
print(f"| {server} | {state} | {count} | {before / 1024:.1f} | {held / 1024:.1f} |"
      f" {(held - before) / count:.1f} |")
EOF
            tail -n 1 "$out/results.txt"
        done
    done
done
{
    echo
    echo "## A client with Nagle's algorithm on against one with TCP_NODELAY (new connection each)"
    echo
    echo "| server | requests | Nagle on p50 ms | TCP_NODELAY p50 ms | ratio |"
    echo "|---|---|---|---|---|"
} >>"$out/results.txt"
for server in nginx service; do
    if [[ $server == nginx ]]; then start_nginx; else start_service; fi
    line=$("$flood" nagle --port "$port" --requests 30)
    stop_server
    "$python" - "$server" "$line" >>"$out/results.txt" <<'EOF'
import json, sys
r = json.loads(sys.argv[2])
print(f"| {sys.argv[1]} | {r['requests']} | {r['nagle_p50_ms']} | {r['nodelay_p50_ms']} | {r['ratio']} |")
EOF
    tail -n 1 "$out/results.txt"
done
echo
cat "$out/results.txt"
