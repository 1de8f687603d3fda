#!/usr/bin/env bash
# The registration service's figures against an anchor: Debian's nginx on loopback answering
# POST /dr.php with the body "1" over the same certificate. Each server is measured with
# kv_load (valid forms, a new TLS connection each, N clients at once): registrations per
# second, p50/p99 latency, the server's CPU time a registration (utime + stime from /proc of the
# server and, for nginx, of its master and workers, over the measured window) and its peak
# memory (VmHWM; for nginx the sum over master and workers, each counting the pages it shares).
#
#   bench/service/run-figures.sh [BUILD_DIR]
#
# Servers ("modes"): nginx (worker_processes = processors, its own prefix, configuration, pid
# and log files in the run's temporary folder; no system file is read or written), baseline
# (the service with --bench-no-store: judged as usual, answered without storing), sqlite (a
# fresh file for each cell) and postgres (a throwaway cluster of the script's own with the
# server's durable defaults: fsync and synchronous_commit on, as a vendor runs it). Each
# server runs with an RSA-2048 and with an ECDSA P-256 certificate (each from an authority of
# its own kind, made here) at each client count. A cell (server, certificate, clients) starts
# its server afresh, warms up, measures, and stops it; the cells run in rounds (every cell once
# a round, then the next round), so that the load of a shared machine falls on all alike. The
# figures are the medians over the rounds; the ratios are against nginx in the same run.
#
# Every cell measures the server: its clients are split over as many kv_load processes as it
# needs (one a client up to KV_FIGURES_GENERATORS; one process saturates near 1000 requests/s),
# each on a processor of its own, the server on the processors left; their windows are aligned
# on the clock and their registrations added up. A cell whose generators ran short of CPU (one
# of them kept its processor busy), or whose machine had no CPU left over the window (the
# server may then not have had what it wanted), is marked, and no goal is judged on it.
#
# The storing cells report the store's own cost: the service's CPU a registration above the
# no-store cell of the same round, and PostgreSQL's own processes' CPU. Beside each, the floor
# (store_floor): the same rows with the same durability into a bare table, its insert prepared
# once, offered at the rate that the cell reached by as many clients, on the server's
# processors.
#
# KV_FIGURES_OLD_SERVICE names a second build of the service (an earlier version): its cells
# ("old" servers) run beside the new ones in every round, old and new alternating in their
# order, so that both meet the same machine; each storing cell gets a fresh file or database.
#
# Server-bound capacity, on four processors or more: the server pinned to two of them
# (taskset; nginx then with two workers, the service with two I/O threads where it has the
# option), the load generators on the others, 64 clients split over one kv_load process per
# remaining processor (one process saturates near 1000 requests/s), their windows aligned on
# the clock and their registrations added up: rate and CPU a registration, baseline against
# nginx, with each certificate.
#
# Settings, from the environment:
#   KV_FIGURES_DURATION  seconds measured a cell (10)      KV_FIGURES_WARMUP  seconds before (2)
#   KV_FIGURES_CLIENTS   client counts ("1 16 64")         KV_FIGURES_ROUNDS  rounds (3)
#   KV_FIGURES_MODES     servers ("nginx baseline sqlite postgres")
#   KV_FIGURES_CERTS     certificates ("rsa ecdsa")
#   KV_FIGURES_CAPACITY  1 runs the server-bound cells (default), 0 leaves them out
#   KV_FIGURES_GENERATORS  most kv_load processes of a cell (half the processors)
#   KV_FIGURES_OLD_SERVICE  an earlier service to measure beside this one (none)
#   KV_FIGURES_FLOOR     1 runs the floor beside each storing cell (default), 0 leaves it out
#   KV_FIGURES_OUT       the run's folder (BUILD_DIR/bench/service/figures-<UTC time>)
# The defaults take about 20 minutes. The run's folder keeps results.jsonl (one JSON line a
# cell, with kv_load's raw figures) and table.md (the table printed at the end; figures_table.py
# makes it again from results.jsonl). Needs the default build (tools and bench), Debian's nginx
# and, for postgres, Debian's postgresql. Not run by the tests.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
service=$build/tools/kv-registration-service/kv-registration-service
load=$build/bench/service/kv_load
floor=$build/bench/service/store_floor
old_service=${KV_FIGURES_OLD_SERVICE:-}
floor_cells=${KV_FIGURES_FLOOR:-1}
duration=${KV_FIGURES_DURATION:-10}
warmup=${KV_FIGURES_WARMUP:-2}
client_counts=${KV_FIGURES_CLIENTS:-1 16 64}
rounds=${KV_FIGURES_ROUNDS:-3}
modes=${KV_FIGURES_MODES:-nginx baseline sqlite postgres}
certs=${KV_FIGURES_CERTS:-rsa ecdsa}
capacity=${KV_FIGURES_CAPACITY:-1}
out=${KV_FIGURES_OUT:-$build/bench/service/figures-$(date -u +%Y%m%dT%H%M%SZ)}
# The server-bound cells: clients in all, and the processors the server is pinned to.
capacity_clients=64
capacity_server_cpus=2

# Debian's python3 (a version manager's shim earlier in PATH may take seconds to start, and
# a few run for each cell).
python=/usr/bin/python3
[[ -x $python ]] || python=$(command -v python3)

fail() {
    echo "$0: $*" >&2
    exit 1
}

is_number() {
    [[ $1 =~ ^[0-9]+([.][0-9]+)?$ ]]
}
if ! is_number "$duration" || ! is_number "$warmup"; then
    fail "KV_FIGURES_DURATION and KV_FIGURES_WARMUP are seconds"
fi
[[ $rounds =~ ^[1-9][0-9]*$ ]] || fail "KV_FIGURES_ROUNDS is a count of rounds"
for n in $client_counts; do
    if ! [[ $n =~ ^[1-9][0-9]*$ ]] || ((n > 1000)); then
        fail "KV_FIGURES_CLIENTS: $n is no client count (1 to 1000)"
    fi
done
for mode in $modes; do
    [[ " nginx baseline sqlite postgres " == *" $mode "* ]] || fail "unknown mode $mode"
done
for cert in $certs; do
    [[ $cert == rsa || $cert == ecdsa ]] || fail "unknown certificate kind $cert (rsa, ecdsa)"
done
[[ $capacity == 0 || $capacity == 1 ]] || fail "KV_FIGURES_CAPACITY is 0 or 1"
[[ $floor_cells == 0 || $floor_cells == 1 ]] || fail "KV_FIGURES_FLOOR is 0 or 1"
[[ -z $old_service || -x $old_service ]] || fail "KV_FIGURES_OLD_SERVICE: $old_service is no program"
[[ -n $modes && -n $certs && -n $client_counts ]] || fail "nothing to measure"

has_mode() {
    [[ " $modes " == *" $1 "* ]]
}

for program in "$service" "$load" "$floor"; do
    [[ -x $program ]] || fail "$program is missing: build the default preset first"
done
nginx=""
if has_mode nginx; then
    nginx=$(command -v nginx || echo /usr/sbin/nginx)
    [[ -x $nginx ]] || fail "no nginx found (install Debian's nginx)"
fi
pg_bindir=""
if has_mode postgres; then
    pg_bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
    [[ -n $pg_bindir && -x $pg_bindir/pg_ctl ]] ||
        fail "no PostgreSQL server found (install Debian's postgresql)"
fi

# The processors this script may use; the server-bound cells pin the server to the first two
# and the load generators to the rest.
mapfile -t cpus < <("$python" -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
capacity_note=""
if ((capacity == 1)); then
    if ((${#cpus[@]} < 4)); then
        capacity_note="server-bound capacity left out: ${#cpus[@]} processors, it needs 4 or more"
        capacity=0
    elif ! has_mode baseline && ! has_mode nginx; then
        capacity=0
    fi
fi
server_cpus=$(
    IFS=,
    echo "${cpus[*]:0:capacity_server_cpus}"
)
load_cpus=$(
    IFS=,
    echo "${cpus[*]:capacity_server_cpus}"
)
generators=$((${#cpus[@]} - capacity_server_cpus))
((generators > capacity_clients)) && generators=$capacity_clients
# The shared cells' generators: at most this many processes, each on a processor of its own
# (the last ones), the server on the others.
most_generators=${KV_FIGURES_GENERATORS:-$(((${#cpus[@]} + 1) / 2))}
[[ $most_generators =~ ^[1-9][0-9]*$ ]] && ((most_generators < ${#cpus[@]})) ||
    fail "KV_FIGURES_GENERATORS: $most_generators leaves the server no processor"

# Options that the service has in one version and not in another.
service_help=$("$service" --help 2>&1 || true)
has_io_threads=0
[[ $service_help == *--io-threads* ]] && has_io_threads=1
pinned_service_args=()
if ((has_io_threads)); then
    pinned_service_args=(--io-threads "$capacity_server_cpus")
fi
old_help=""
[[ -n $old_service ]] && old_help=$("$old_service" --help 2>&1 || true)
old_has_io_threads=0
[[ $old_help == *--io-threads* ]] && old_has_io_threads=1
# Every client comes from one network, far above the store rate that a network is held to.
rate_args=()
if [[ $service_help == *--store-rate* ]]; then
    rate_args=(--store-rate 1000000 --store-burst 1000000)
fi
old_rate_args=()
if [[ $old_help == *--store-rate* ]]; then
    old_rate_args=(--store-rate 1000000 --store-burst 1000000)
fi

# On the disk (the stores must sync to a real file system), and short enough a path for the
# PostgreSQL socket.
work=$(mktemp -d /var/tmp/kv-figures.XXXXXX)
chmod 755 "$work"
mkdir -p "$out"
results=$out/results.jsonl
: >"$results"
server_pid=""
server_exit=0
generator_pids=()
cleanup() {
    local pid
    for pid in "${generator_pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    if [[ -n $server_pid ]]; then
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    if [[ -n $pg_bindir && -f $work/pg/data/postmaster.pid ]]; then
        as_pg_owner "$pg_bindir/pg_ctl" -D "$work/pg/data" -m fast -w stop >/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

as_pg_owner() {
    if ((EUID == 0)); then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

# A PostgreSQL cluster in $work/pg on a Unix socket there, with the server's defaults for
# durability; prints its libpq URI.
start_postgres() {
    mkdir -p "$work/pg"
    if ((EUID == 0)); then
        chown postgres: "$work/pg"
    fi
    as_pg_owner "$pg_bindir/initdb" -D "$work/pg/data" -U kv -A trust -E UTF8 \
        >"$work/pg/initdb.log" 2>&1 || {
        cat "$work/pg/initdb.log" >&2
        return 1
    }
    as_pg_owner "$pg_bindir/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" -w -t 30 \
        -o "-c listen_addresses='' -k $work/pg -c max_connections=100" start >/dev/null || {
        cat "$work/pg/server.log" >&2
        return 1
    }
    echo "postgresql:///postgres?host=$work/pg&port=5432&user=kv"
}

# An authority and a server certificate for localhost and 127.0.0.1 signed by it, both of one
# kind (rsa: RSA-2048; ecdsa: ECDSA on P-256), in $work/certs/KIND: ca.pem, server.pem,
# server-key.pem.
make_certificates() {
    local kind=$1 dir=$work/certs/$1
    local key_options=(-newkey rsa:2048)
    if [[ $kind == ecdsa ]]; then
        key_options=(-newkey ec -pkeyopt ec_paramgen_curve:P-256)
    fi
    mkdir -p "$dir"
    (
        cd "$dir"
        umask 077
        openssl req -x509 "${key_options[@]}" -nodes -days 2 -subj "/CN=kv-figures $kind CA" \
            -keyout ca-key.pem -out ca.pem 2>/dev/null
        openssl req "${key_options[@]}" -nodes -subj "/CN=localhost" \
            -keyout server-key.pem -out server.csr 2>/dev/null
        printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n%s\n' \
            'extendedKeyUsage=serverAuth' >server.ext
        openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 \
            -extfile server.ext -out server.pem 2>/dev/null
        rm -f server.csr server.ext ca.srl ca-key.pem
        chmod 644 ca.pem server.pem
    )
}

load_average() {
    cut -d' ' -f1-3 /proc/loadavg
}

# Connections that the kernel could not queue for accept (the machine's count: a handshake
# that met a full listen queue waits for a retransmission, a second or more).
listen_overflows() {
    awk '$1 == "TcpExt:" { if (!n) { for (i = 2; i <= NF; ++i) name[i] = $i; n = 1 }
         else for (i = 2; i <= NF; ++i) if (name[i] == "ListenOverflows") print $i }' \
        /proc/net/netstat
}

# A free TCP port on the loopback address (nginx cannot take port 0 and tell which it got).
free_port() {
    "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Posts a form to URL trusting CA; prints the reply's body (empty when there is no answer).
probe() {
    "$python" - "$1" "$2" <<'EOF' 2>/dev/null || true
import http.client, ssl, sys, urllib.parse
url = urllib.parse.urlsplit(sys.argv[1])
context = ssl.create_default_context(cafile=sys.argv[2])
connection = http.client.HTTPSConnection(url.hostname, url.port, context=context, timeout=2)
connection.request("POST", url.path, body="probe=1",
                   headers={"Content-Type": "application/x-www-form-urlencoded"})
print(connection.getresponse().read().decode(errors="replace"))
EOF
}

# Starts nginx with WORKERS workers and the certificate of KIND on a free port, pinned to
# CPUS when given (its workers inherit it); sets server_pid (the master) and server_url.
start_nginx() {
    local kind=$1 workers=$2 pin_cpus=${3:-} dir=$work/nginx
    local pin=()
    [[ -n $pin_cpus ]] && pin=(taskset -c "$pin_cpus")
    local _
    for _ in 1 2 3; do
        rm -rf "$dir"
        mkdir -p "$dir"
        local port
        port=$(free_port)
        cat >"$dir/nginx.conf" <<EOF
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events {
    worker_connections 4096;
}
http {
    access_log $dir/access.log;
    client_body_temp_path $dir/client_body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $work/certs/$kind/server.pem;
        ssl_certificate_key $work/certs/$kind/server-key.pem;
        # TLS 1.2 and 1.3 as the service. nginx has no setting that stops the two TLS 1.3
        # session tickets after each handshake (ssl_session_tickets off only makes them
        # stateful), so its session handling stays as it comes.
        ssl_protocols TLSv1.2 TLSv1.3;
        location = /dr.php {
            default_type text/plain;
            return 200 "1";
        }
    }
}
EOF
        "${pin[@]}" "$nginx" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" \
            -g 'daemon off;' >"$dir/stdout.log" 2>&1 &
        server_pid=$!
        server_url=https://127.0.0.1:$port/dr.php
        # Listening once the pid file is there; then one real request must get "1".
        for _ in $(seq 100); do
            kill -0 "$server_pid" 2>/dev/null || break
            if [[ -s $dir/nginx.pid ]] &&
                [[ $(probe "$server_url" "$work/certs/$kind/ca.pem") == 1 ]]; then
                return 0
            fi
            sleep 0.05
        done
        kill -TERM "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=""
    done
    echo "$0: nginx did not start:" >&2
    tail -n 5 "$dir/error.log" "$dir/stdout.log" >&2 || true
    return 1
}

# Starts the service in MODE ("old-" before it: the earlier build) with the certificate of KIND
# and a per-address cap above CLIENTS, pinned to CPUS (THREADS of them) when given; sets
# server_pid and server_url. Each storing cell gets a fresh file or database.
start_service() {
    local mode=$1 kind=$2 clients=$3 pin_cpus=${4:-} threads=${5:-}
    local program=$service io_threads=$has_io_threads rates=("${rate_args[@]}")
    if [[ $mode == old-* ]]; then
        program=$old_service io_threads=$old_has_io_threads rates=("${old_rate_args[@]}")
        mode=${mode#old-}
    fi
    local args=()
    case $mode in
    baseline) args=(--bench-no-store) ;;
    sqlite)
        rm -f "$work"/figures.sqlite*
        args=(--db "$work/figures.sqlite")
        ;;
    postgres)
        fresh_database
        args=(--db "$pg_cell_uri")
        ;;
    esac
    local pin=()
    if [[ -n $pin_cpus ]]; then
        pin=(taskset -c "$pin_cpus")
        ((io_threads)) && args+=(--io-threads "$threads")
    fi
    # Every client comes from 127.0.0.1: the cap (per address today, per network in later
    # versions, which keep --max-per-address as its other name) goes above the clients.
    local cap=$((4 * clients > 32 ? 4 * clients : 32))
    "${pin[@]}" "$program" --cert "$work/certs/$kind/server.pem" \
        --key "$work/certs/$kind/server-key.pem" --port 0 --max-per-address "$cap" \
        "${rates[@]}" "${args[@]}" >"$work/service.out" 2>"$work/service.log" &
    server_pid=$!
    server_url=""
    local _
    for _ in $(seq 300); do
        server_url=$(sed -n 's/^listening on //p' "$work/service.out")
        [[ -n $server_url ]] && return 0
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "$0: the service did not start in mode $mode:" >&2
    tail -n 5 "$work/service.log" >&2
    kill -TERM "$server_pid" 2>/dev/null || true
    server_pid=""
    return 1
}

# A database of its own for the next cell (the one before dropped); sets pg_cell_uri.
pg_cells=0
pg_cell_uri=""
fresh_database() {
    if ((pg_cells > 0)); then
        "$pg_bindir/psql" -q "$pg_uri" -c "DROP DATABASE IF EXISTS figures_$pg_cells WITH (FORCE)" \
            >/dev/null
    fi
    pg_cells=$((pg_cells + 1))
    "$pg_bindir/psql" -q "$pg_uri" -c "CREATE DATABASE figures_$pg_cells" >/dev/null
    pg_cell_uri=${pg_uri/\/\/\/postgres/\/\/\/figures_$pg_cells}
}

# The machine's idle and total jiffies, from /proc/stat.
machine_jiffies() {
    awk '$1 == "cpu" { t = 0; for (i = 2; i <= NF; ++i) t += $i; print $5 + $6, t }' /proc/stat
}

# Stops the server; sets server_exit to its exit status.
stop_server() {
    server_exit=0
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" || server_exit=$?
    server_pid=""
}

# Measures one cell: MODE, certificate KIND, CLIENTS, ROUND, and "pinned" for the server-bound
# capacity. Appends one JSON line to the results and prints a short line; sets cell_rate to
# the registrations a second that the cell reached.
cell_rate=0
measure() {
    local mode=$1 kind=$2 clients=$3 round=$4 pinned=${5:-}
    local pin_cpus count workers i
    local load_pins=()
    if [[ -n $pinned ]]; then
        pin_cpus=$server_cpus
        workers=$capacity_server_cpus
        count=$generators
        for ((i = 0; i < count; ++i)); do
            load_pins+=("$load_cpus")
        done
    else
        count=$((clients < most_generators ? clients : most_generators))
        workers=$((${#cpus[@]} - count))
        pin_cpus=$(
            IFS=,
            echo "${cpus[*]:0:workers}"
        )
        for ((i = 0; i < count; ++i)); do
            load_pins+=("${cpus[workers + i]}")
        done
    fi
    if [[ $mode == nginx ]]; then
        start_nginx "$kind" "$workers" "$pin_cpus"
    else
        start_service "$mode" "$kind" "$clients" "$pin_cpus" "$workers"
    fi
    local store=()
    if [[ $mode == *postgres ]]; then
        store=(--store-pid "$(head -n 1 "$work/pg/data/postmaster.pid")")
    fi
    local before overflows jiffies_before jiffies_after
    before=$(load_average)
    overflows=$(listen_overflows)
    local ca=$work/certs/$kind/ca.pem
    local lines=() failures=0
    # The generators, the clients split evenly, all measuring the same seconds (the start a
    # second later than the warm-up, for the processes' start; a generator that starts after it
    # fails, and the cell counts as incomplete).
    local start share
    start=$("$python" -c "import time; print(f'{time.time() + $warmup + 1:.3f}')")
    generator_pids=()
    rm -f "$work"/load.*.json "$work"/load.*.err
    for ((i = 0; i < count; ++i)); do
        share=$((clients / count + (i < clients % count ? 1 : 0)))
        taskset -c "${load_pins[i]}" "$load" --url "$server_url" --cacert "$ca" \
            --clients "$share" --duration "$duration" --window-start "$start" \
            --pid "$server_pid" "${store[@]}" --json >"$work/load.$i.json" 2>"$work/load.$i.err" &
        generator_pids+=($!)
    done
    # The machine's idle share over the measured window.
    "$python" -c "import time; time.sleep(max(0, $start - time.time()))"
    jiffies_before=$(machine_jiffies)
    sleep "$duration"
    jiffies_after=$(machine_jiffies)
    for ((i = 0; i < count; ++i)); do
        wait "${generator_pids[i]}" || failures=$((failures + 1))
        lines+=("$(cat "$work/load.$i.json")")
    done
    generator_pids=()
    local after
    after=$(load_average)
    overflows=$(($(listen_overflows) - overflows))
    stop_server
    if ((server_exit != 0)); then
        echo "$0: $mode did not exit 0 but $server_exit" >&2
    fi
    if ((failures > 0)); then
        echo "$0: $mode/$kind/$clients: not every request was registered:" \
            "$(cat "$work"/load*.err | sort -u | head -n 3)" >&2
    fi
    "$python" - "$results" "$mode" "$kind" "$clients" "$round" "${pinned:-shared}" "$count" \
        "$before" "$after" "$overflows" "$server_exit" "$duration" "$workers" \
        "$jiffies_before" "$jiffies_after" "${lines[@]}" >"$work/cell.txt" <<'EOF'
import json, statistics, sys
(results, mode, kind, clients, round_, placement, count, before, after, overflows,
 server_exit, duration, workers, jiffies_before, jiffies_after) = sys.argv[1:16]
lines = sys.argv[16:]
runs = [json.loads(line) for line in lines if line.strip()]
idle0, total0 = map(float, jiffies_before.split())
idle1, total1 = map(float, jiffies_after.split())
idle = (idle1 - idle0) / max(1.0, total1 - total0)
cell = {"mode": mode, "cert": kind, "clients": int(clients), "round": int(round_),
        "placement": placement, "generators": int(count), "server_processors": int(workers),
        "load_before": before, "load_after": after, "listen_overflows": int(overflows),
        "server_exit": int(server_exit), "complete": len(runs) == int(count),
        "machine_idle": idle}
rate = 0.0
if runs:
    accepted = sum(r["accepted"] for r in runs)
    # The generators measured the same window: their server CPU figures are one figure each.
    server_cpu = statistics.median(r["service_cpu_ms"] for r in runs)
    store_cpu = statistics.median(r.get("store_cpu_ms", -1) for r in runs)
    load_cpu = sum(r["load_cpu_ms_per_registration"] * max(1, r["accepted"]) for r in runs)
    # A generator that kept its processor busy offered what it could, not what the server took.
    busiest = max(r.get("load_cpu_ms", r["load_cpu_ms_per_registration"] * r["accepted"])
                  for r in runs) / (1000 * float(duration))
    marks = []
    if busiest >= 0.85:
        marks.append("generators short of CPU")
    if idle < 0.05:
        marks.append("machine short of CPU")
    rate = accepted / float(duration)
    cell.update({
        "accepted": accepted, "failed": sum(r["failed"] for r in runs),
        "registrations_per_s": rate,
        # One generator's own percentiles; with several, the median of theirs.
        "p50_ms": statistics.median(r["p50_ms"] for r in runs),
        "p99_ms": statistics.median(r["p99_ms"] for r in runs),
        "vm_hwm_kb": max(r["vm_hwm_kb"] for r in runs),
        "vm_hwm_largest_kb": max(r["vm_hwm_largest_kb"] for r in runs),
        "server_processes": max(r["server_processes"] for r in runs),
        "server_cpu_ms": server_cpu,
        "server_cpu_ms_per_registration": server_cpu / max(1, accepted),
        "server_cores_busy": server_cpu / (1000 * float(duration)),
        "store_cpu_ms_per_registration": store_cpu / max(1, accepted) if store_cpu >= 0 else -1,
        "load_cores_busy": load_cpu / (1000 * float(duration)),
        "busiest_generator": busiest, "marks": marks,
        "kv_load": runs})
    print(f"round {round_} {mode:<12} {kind:<5} {clients:>3} clients"
          f"{' pinned' if placement == 'pinned' else ''}: "
          f"{rate:8.1f}/s p50 {cell['p50_ms']:6.1f} ms "
          f"p99 {cell['p99_ms']:6.1f} ms, {cell['server_cpu_ms_per_registration']:.3f} ms CPU/reg, "
          f"VmHWM {cell['vm_hwm_kb'] / 1024:.1f} MB, failed {cell['failed']}"
          f"{' [' + '; '.join(marks) + ']' if marks else ''}")
else:
    print(f"round {round_} {mode} {kind} {clients}: no figures")
with open(results, "a") as f:
    f.write(json.dumps(cell) + "\n")
print(f"{rate:.1f}")
EOF
    head -n 1 "$work/cell.txt"
    cell_rate=$(tail -n 1 "$work/cell.txt")
}

# The floor beside a storing cell: store_floor with the cell's clients at the rate it reached,
# on the server's processors. Appends one JSON line to the results and prints a short line.
measure_floor() {
    local mode=$1 kind=$2 clients=$3 round=$4 rate=$5
    local count=$((clients < most_generators ? clients : most_generators))
    local workers=$((${#cpus[@]} - count))
    local pin_cpus line
    pin_cpus=$(
        IFS=,
        echo "${cpus[*]:0:workers}"
    )
    local target=(--sqlite "$work/floor.sqlite")
    if [[ $mode == postgres ]]; then
        fresh_database
        target=(--postgres "$pg_cell_uri" --store-pid "$(head -n 1 "$work/pg/data/postmaster.pid")")
    fi
    line=$(taskset -c "$pin_cpus" "$floor" "${target[@]}" --clients "$clients" --rate "$rate" \
        --duration "$duration" --warmup "$warmup" --json 2>"$work/floor.err") || {
        echo "$0: the floor failed: $(head -n 3 "$work/floor.err")" >&2
        return 0
    }
    rm -f "$work"/floor.sqlite*
    "$python" - "$results" "$mode" "$kind" "$clients" "$round" "$line" <<'EOF'
import json, sys
results, mode, kind, clients, round_, line = sys.argv[1:7]
floor = json.loads(line)
cell = {"mode": "floor-" + mode, "cert": kind, "clients": int(clients), "round": int(round_),
        "placement": "shared", "complete": True, **floor}
with open(results, "a") as f:
    f.write(json.dumps(cell) + "\n")
db = floor["store_cpu_ms_per_row"]
print(f"round {round_} floor-{mode:<6} {kind:<5} {clients:>3} clients: "
      f"{floor['rows_per_s']:8.1f} rows/s (offered {floor['offered_per_s']:.1f}), "
      f"{floor['rows_per_commit']:.2f} a commit, {floor['own_cpu_ms_per_row']:.3f} ms CPU/row"
      + (f" + {db:.3f} db" if db >= 0 else ""))
EOF
}

cells_a_round=0
for _ in $certs; do
    for _ in $client_counts; do
        for mode in $modes; do
            cells_a_round=$((cells_a_round + 1))
            if [[ -n $old_service && $mode != nginx ]]; then
                cells_a_round=$((cells_a_round + 1))
            fi
            if ((floor_cells == 1)) && [[ $mode == sqlite || $mode == postgres ]]; then
                cells_a_round=$((cells_a_round + 1))
            fi
        done
    done
done
capacity_modes=""
if ((capacity == 1)); then
    for mode in nginx baseline; do
        has_mode "$mode" && capacity_modes+=" $mode"
    done
    for _ in $certs; do
        for _ in $capacity_modes; do
            cells_a_round=$((cells_a_round + 1))
        done
    done
fi
estimate=$("$python" -c "print(round($rounds * $cells_a_round * ($duration + $warmup + 2.5) / 60))")

for cert in $certs; do
    make_certificates "$cert"
done
pg_uri=""
if has_mode postgres; then
    pg_uri=$(start_postgres)
fi

{
    echo "started $(date -u +%Y-%m-%dT%H:%M:%SZ); $(nproc) processors" \
        "($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1))," \
        "load average $(load_average)"
    echo "service $(git -C "$root" describe --always --dirty 2>/dev/null || echo '?')," \
        "$([[ -n $nginx ]] && "$nginx" -v 2>&1)"
    echo "modes: $modes; certificates: $certs; clients: $client_counts; $rounds round(s)" \
        "of $cells_a_round cells, ${duration} s measured after ${warmup} s each: about" \
        "$estimate min"
    echo "shared cells: up to $most_generators kv_load processes, one a processor (the last" \
        "ones), the server on the others${old_service:+; old service $old_service}"
    if ((capacity == 1)); then
        echo "server-bound cells: the server on processors $server_cpus, $generators kv_load" \
            "processes on $load_cpus, $capacity_clients clients in all" \
            "${pinned_service_args[*]:+(service: ${pinned_service_args[*]})}"
    fi
    [[ -z $capacity_note ]] || echo "$capacity_note"
} | tee "$out/run.txt"

# The modes of a round in order: the old build's beside each service mode, first or second by
# turns.
round_modes() {
    local round=$1 mode
    for mode in $modes; do
        if [[ -z $old_service || $mode == nginx ]]; then
            echo "$mode"
        elif ((round % 2 == 1)); then
            echo "$mode old-$mode"
        else
            echo "old-$mode $mode"
        fi
    done
}

for round in $(seq "$rounds"); do
    for cert in $certs; do
        for clients in $client_counts; do
            for mode in $(round_modes "$round"); do
                measure "$mode" "$cert" "$clients" "$round"
                if ((floor_cells == 1)) && [[ $mode == sqlite || $mode == postgres ]]; then
                    measure_floor "$mode" "$cert" "$clients" "$round" "$cell_rate"
                fi
            done
        done
        for mode in $capacity_modes; do
            measure "$mode" "$cert" "$capacity_clients" "$round" pinned
        done
    done
done
echo "ended $(date -u +%Y-%m-%dT%H:%M:%SZ), load average $(load_average)" | tee -a "$out/run.txt"

"$python" "$here/figures_table.py" "$results" "$out/run.txt" | tee "$out/table.md"
echo "raw figures: $results; table: $out/table.md"
