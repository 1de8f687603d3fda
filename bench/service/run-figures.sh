#!/usr/bin/env bash
# The registration service's figures: starts the service on loopback with a fresh certificate
# in each of its modes and measures it with kv_load (valid forms, a new TLS connection each, N
# clients at once): registrations per second, p50/p99 latency and the service's memory.
#
#   bench/service/run-figures.sh [BUILD_DIR]
#
# Modes: baseline (--bench-no-store: judged as usual, answered without storing), sqlite (a
# fresh file) and postgres (a throwaway cluster of its own with the server's durable defaults:
# fsync and synchronous_commit on, as a vendor runs it). Each mode runs for DURATION seconds
# after a warm-up, in rounds (baseline, sqlite, postgres, then again), so that the load of a
# shared machine falls on all modes alike; the ratios are those of the medians, and round by
# round. Settings, from the environment: KV_FIGURES_DURATION (60), KV_FIGURES_WARMUP (3),
# KV_FIGURES_CLIENTS (16), KV_FIGURES_ROUNDS (1), KV_FIGURES_MODES ("baseline sqlite
# postgres"). Needs the default build (tools and bench) and, for postgres, Debian's
# postgresql. Not run by the tests.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
service=$build/tools/kv-registration-service/kv-registration-service
load=$build/bench/service/kv_load
duration=${KV_FIGURES_DURATION:-60}
warmup=${KV_FIGURES_WARMUP:-3}
clients=${KV_FIGURES_CLIENTS:-16}
rounds=${KV_FIGURES_ROUNDS:-1}
modes=${KV_FIGURES_MODES:-baseline sqlite postgres}
for program in "$service" "$load"; do
    if [[ ! -x $program ]]; then
        echo "$0: $program is missing: build the default preset first" >&2
        exit 1
    fi
done

# On the disk (the stores must sync to a real file system), and short enough a path for the
# PostgreSQL socket.
work=$(mktemp -d /var/tmp/kv-figures.XXXXXX)
chmod 755 "$work"
service_pid=""
pg_bindir=""
cleanup() {
    if [[ -n $service_pid ]]; then
        kill -TERM "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
    if [[ -n $pg_bindir && -f $work/pg/data/postmaster.pid ]]; then
        as_pg_owner "$pg_bindir/pg_ctl" -D "$work/pg/data" -m fast -w stop >/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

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

# Runs one mode: starts the service with the store arguments given, measures it, stops it.
# Appends kv_load's JSON line, with the mode's name and the load average, to $work/results.
measure() {
    local mode=$1
    shift
    local out=$work/$mode.out
    # Every client comes from 127.0.0.1, so the cap per address is raised above the clients.
    "$service" --cert "$work/certs/server.pem" --key "$work/certs/server-key.pem" --port 0 \
        --max-per-address $((4 * clients)) "$@" >"$out" 2>"$work/$mode.log" &
    service_pid=$!
    local url=""
    for _ in $(seq 300); do
        url=$(sed -n 's/^listening on //p' "$out")
        [[ -n $url ]] && break
        if ! kill -0 "$service_pid" 2>/dev/null; then
            break
        fi
        sleep 0.1
    done
    if [[ -z $url ]]; then
        echo "$0: the service did not start in mode $mode:" >&2
        tail -n 5 "$work/$mode.log" >&2
        return 1
    fi
    local before overflows
    before=$(load_average)
    overflows=$(listen_overflows)
    local line status=0
    local store=()
    if [[ $mode == postgres ]]; then
        store=(--store-pid "$(head -n 1 "$work/pg/data/postmaster.pid")")
    fi
    line=$("$load" --url "$url" --cacert "$work/certs/ca.pem" --clients "$clients" \
        --duration "$duration" --warmup "$warmup" --pid "$service_pid" "${store[@]}" --json) ||
        status=$?
    local after
    after=$(load_average)
    overflows=$(($(listen_overflows) - overflows))
    kill -TERM "$service_pid"
    wait "$service_pid" || echo "$0: the service of mode $mode did not exit 0" >&2
    service_pid=""
    if ((status != 0)); then
        echo "$0: mode $mode: not every request was registered (kv_load exit $status)" >&2
    fi
    echo "{\"mode\":\"$mode\",\"load_before\":\"$before\",\"load_after\":\"$after\",\
\"listen_overflows\":$overflows,${line#\{}" >>"$work/results"
    echo "$mode: $line (load average $before -> $after; listen queue overflows $overflows)"
}

bash "$root/tests/tools/make_test_certificates.sh" "$work/certs"
pg_uri=""
if [[ " $modes " == *" postgres "* ]]; then
    pg_bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
    if [[ -z $pg_bindir || ! -x $pg_bindir/pg_ctl ]]; then
        echo "$0: no PostgreSQL server found (install Debian's postgresql)" >&2
        exit 1
    fi
    pg_uri=$(start_postgres)
fi

echo "kv_load: $clients clients, ${duration} s per mode after ${warmup} s of warm-up," \
    "$rounds round(s); $(nproc) processors, load average $(load_average)"
for _ in $(seq "$rounds"); do
    for mode in $modes; do
        case $mode in
        baseline) measure baseline --bench-no-store ;;
        sqlite)
            rm -f "$work"/figures.sqlite*
            measure sqlite --db "$work/figures.sqlite"
            ;;
        postgres) measure postgres --db "$pg_uri" ;;
        *)
            echo "$0: unknown mode $mode" >&2
            exit 1
            ;;
        esac
    done
done

python3 - "$work/results" <<'EOF'
import json, statistics, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
modes = []
for r in rows:
    if r["mode"] not in modes:
        modes.append(r["mode"])
print()
print(f"{'mode':<10} {'reg/s':>8} {'p50 ms':>8} {'p99 ms':>8} {'failed':>7} "
      f"{'RSS start':>10} {'RSS end':>9} {'VmHWM':>9} {'CPU ms/reg':>10} {'+server':>8} "
      f"{'kv_load':>8} {'overflows':>9}")
median = {}
cpu = {}
def total_cpu(r):
    return (r["service_cpu_ms_per_registration"] + max(0, r["store_cpu_ms_per_registration"]) +
            r["load_cpu_ms_per_registration"])
for mode in modes:
    runs = [r for r in rows if r["mode"] == mode]
    median[mode] = statistics.median(r["registrations_per_s"] for r in runs)
    cpu[mode] = statistics.median(total_cpu(r) for r in runs)
    for r in runs:
        print(f"{mode:<10} {r['registrations_per_s']:>8.1f} {r['p50_ms']:>8.1f} "
              f"{r['p99_ms']:>8.1f} {r['failed']:>7} {r['rss_start_kb']:>7} kB "
              f"{r['rss_end_kb']:>6} kB {r['vm_hwm_kb']:>6} kB "
              f"{r['service_cpu_ms_per_registration']:>10.2f} "
              f"{max(0, r['store_cpu_ms_per_registration']):>8.2f} "
              f"{r['load_cpu_ms_per_registration']:>8.2f} {r['listen_overflows']:>9}")
print("(CPU ms/reg: the service process's; +server: PostgreSQL's server processes; kv_load:"
      " the generator's own. overflows: the machine's listen queue overflows in the mode's run.)")
if "baseline" in median and median["baseline"] > 0:
    print()
    goals = {"sqlite": 0.8, "postgres": 0.7}
    for mode in modes:
        if mode in goals:
            ratio = median[mode] / median["baseline"]
            verdict = "meets" if ratio >= goals[mode] else "misses"
            print(f"{mode}: {ratio:.2f} x the baseline (median {median[mode]:.1f} against "
                  f"{median['baseline']:.1f} reg/s; goal {goals[mode]} x: {verdict} it)")
            paired = [m["registrations_per_s"] / b["registrations_per_s"] for m, b in
                      zip([r for r in rows if r["mode"] == mode],
                          [r for r in rows if r["mode"] == "baseline"])
                      if b["registrations_per_s"] > 0]
            print("  round by round: " + ", ".join(f"{x:.2f}" for x in paired) + " x")
            print(f"  CPU a registration, service + database server + kv_load: "
                  f"{cpu[mode]:.2f} ms against {cpu['baseline']:.2f} ms, so "
                  f"{cpu['baseline'] / cpu[mode]:.2f} x where the CPU alone bounds the rate")
EOF
