#!/usr/bin/env python3
"""The table of run-figures.sh, made from its results file (one JSON line a cell).

    python3 bench/service/figures_table.py RESULTS.jsonl [RUN.txt]

Prints markdown: for each certificate the servers at each client count (medians over the
rounds, and the ratios of those medians to nginx's), the server-bound capacity, and the goals
with the ratio of each round beside the ratio of the medians. RUN.txt (the run's settings and
machine) is quoted at the top when given.
"""
import collections
import json
import statistics
import sys

NAMES = {"nginx": "nginx", "baseline": "no store", "sqlite": "SQLite", "postgres": "PostgreSQL"}
CERTS = {"rsa": "RSA-2048", "ecdsa": "ECDSA P-256"}
MODE_ORDER = ["nginx", "baseline", "sqlite", "postgres"]
# A pinned server that used less of its two processors than this was held back by the load
# generators, not by its own CPU.
SERVER_BOUND_CORES = 1.8
INCOMPLETE = []


def load(path):
    cells = collections.defaultdict(list)
    for line in open(path):
        if not line.strip():
            continue
        cell = json.loads(line)
        # A cell that lost a generator (one that started too late, or failed) would count too
        # few registrations.
        if not cell.get("complete", True):
            INCOMPLETE.append(cell)
        elif "registrations_per_s" in cell:
            key = (cell["placement"], cell["cert"], cell["clients"], cell["mode"])
            cells[key].append(cell)
    return cells


def median(runs, field):
    values = [r[field] for r in runs if r.get(field) is not None and r[field] >= 0]
    return statistics.median(values) if values else None


def ratio(a, b):
    return a / b if a is not None and b else None


def text(value, digits=1):
    return "–" if value is None else f"{value:.{digits}f}"


def by_round(runs):
    return {r["round"]: r for r in runs}


def round_ratios(runs, anchor_runs, field):
    """The ratio of each round in which both were measured."""
    mine, theirs = by_round(runs), by_round(anchor_runs)
    return [mine[k][field] / theirs[k][field] for k in sorted(mine)
            if k in theirs and theirs[k][field] > 0]


def server_bound(runs):
    busy = median(runs, "server_cores_busy")
    return busy is not None and busy >= SERVER_BOUND_CORES


def main():
    cells = load(sys.argv[1])
    if len(sys.argv) > 2:
        print("```")
        print(open(sys.argv[2]).read().rstrip())
        print("```")
        print()
    certs = [c for c in CERTS if any(k[1] == c for k in cells)]
    shared = [k for k in cells if k[0] == "shared"]
    clients = sorted({k[2] for k in shared})
    modes = [m for m in MODE_ORDER if any(k[3] == m for k in cells)]
    rounds = max((len(v) for v in cells.values()), default=0)

    for cert in certs:
        print(f"### {CERTS[cert]}, medians over {rounds} round(s)")
        print()
        print("| clients | server | reg/s | × nginx | p50 ms | × nginx | p99 ms | "
              "CPU ms/reg | × nginx | VmHWM MB | failed |")
        print("|---:|:---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for n in clients:
            anchor = cells.get(("shared", cert, n, "nginx"), [])
            for mode in modes:
                runs = cells.get(("shared", cert, n, mode))
                if not runs:
                    continue
                rate, p50, p99 = (median(runs, f) for f in
                                  ("registrations_per_s", "p50_ms", "p99_ms"))
                cpu = median(runs, "server_cpu_ms_per_registration")
                db = median(runs, "store_cpu_ms_per_registration") if mode == "postgres" else None
                hwm = median(runs, "vm_hwm_kb")
                hwm_text = text(hwm / 1024 if hwm is not None else None)
                if median(runs, "server_processes") != 1:
                    largest = median(runs, "vm_hwm_largest_kb")
                    hwm_text += f" ({text(largest / 1024 if largest is not None else None)})"
                cpu_text = text(cpu, 3) + (f" (+{db:.3f} db)" if db is not None else "")
                print(f"| {n} | {NAMES[mode]} | {text(rate)} | "
                      f"{text(ratio(rate, median(anchor, 'registrations_per_s')), 2)} | "
                      f"{text(p50)} | {text(ratio(p50, median(anchor, 'p50_ms')), 2)} | "
                      f"{text(p99)} | {cpu_text} | "
                      f"{text(ratio(cpu, median(anchor, 'server_cpu_ms_per_registration')), 2)} | "
                      f"{hwm_text} | "
                      f"{sum(r['failed'] for r in runs)} |")
        print()

    pinned = [k for k in cells if k[0] == "pinned"]
    if pinned:
        print(f"### Server-bound capacity: the server on 2 processors, 64 clients")
        print()
        print("| certificate | server | reg/s | × nginx | CPU ms/reg | × nginx | "
              "server cores busy | server-bound | generators' cores busy | p50 ms | failed |")
        print("|:---|:---|---:|---:|---:|---:|---:|:---|---:|---:|---:|")
        for cert in certs:
            anchor = cells.get(("pinned", cert, 64, "nginx"), [])
            for mode in modes:
                runs = cells.get(("pinned", cert, 64, mode))
                if not runs:
                    continue
                rate = median(runs, "registrations_per_s")
                cpu = median(runs, "server_cpu_ms_per_registration")
                print(f"| {CERTS[cert]} | {NAMES[mode]} | {text(rate)} | "
                      f"{text(ratio(rate, median(anchor, 'registrations_per_s')), 2)} | "
                      f"{text(cpu, 3)} | "
                      f"{text(ratio(cpu, median(anchor, 'server_cpu_ms_per_registration')), 2)} | "
                      f"{text(median(runs, 'server_cores_busy'), 2)} | "
                      f"{'yes' if server_bound(runs) else 'no'} | "
                      f"{text(median(runs, 'load_cores_busy'), 2)} | "
                      f"{text(median(runs, 'p50_ms'))} | {sum(r['failed'] for r in runs)} |")
        print()

    goals = []

    def goal(what, runs, anchor_runs, field, limit, at_least, bound=False):
        if not runs or not anchor_runs:
            return
        value = ratio(median(runs, field), median(anchor_runs, field))
        if value is None:
            return
        meets = value >= limit if at_least else value <= limit
        per_round = ", ".join(f"{x:.2f}" for x in round_ratios(runs, anchor_runs, field))
        note = ""
        if bound and not (server_bound(runs) and server_bound(anchor_runs)):
            note = " (not conclusive: a server was not CPU-bound; the generators were short of CPU)"
        goals.append(f"- {what}: {value:.2f}x (goal {'≥' if at_least else '≤'} {limit}x; "
                     f"rounds {per_round}): {'meets' if meets else 'misses'} it{note}")

    for cert in certs:
        name = CERTS[cert]
        for n, limit in ((1, 1.0), (16, 1.0), (64, 0.8)):
            goal(f"{name}, {n} client(s), no store, rate against nginx",
                 cells.get(("shared", cert, n, "baseline")),
                 cells.get(("shared", cert, n, "nginx")), "registrations_per_s", limit, True)
        goal(f"{name}, 1 client, no store, p50 against nginx",
             cells.get(("shared", cert, 1, "baseline")), cells.get(("shared", cert, 1, "nginx")),
             "p50_ms", 1.2, False)
        goal(f"{name}, server-bound capacity, no store, against nginx",
             cells.get(("pinned", cert, 64, "baseline")), cells.get(("pinned", cert, 64, "nginx")),
             "registrations_per_s", 0.85, True, bound=True)
        goal(f"{name}, server-bound CPU a registration, no store, against nginx",
             cells.get(("pinned", cert, 64, "baseline")), cells.get(("pinned", cert, 64, "nginx")),
             "server_cpu_ms_per_registration", 1.2, False)
        for mode in ("sqlite", "postgres"):
            goal(f"{name}, 16 clients, {NAMES[mode]} against no store",
                 cells.get(("shared", cert, 16, mode)), cells.get(("shared", cert, 16, "baseline")),
                 "registrations_per_s", 0.8, True)
    if goals:
        print("### Goals")
        print()
        print("\n".join(goals))
        print()
    if INCOMPLETE:
        print("Left out, incomplete (a load generator did not report): " + "; ".join(
            f"round {c['round']} {NAMES[c['mode']]} {CERTS[c['cert']]} {c['clients']} clients "
            f"{c['placement']}" for c in INCOMPLETE) + ".")
        print()
    print("Medians over the rounds; a ratio is that of the medians. CPU ms/reg: utime + stime "
          "of the server over the measured window a registration (nginx: master and workers; "
          "db: PostgreSQL's processes besides). VmHWM: the server's peak resident memory "
          "(nginx: the sum over master and workers, each counting the pages it shares; in "
          "brackets the largest single process). "
          "Server-bound rows: several kv_load processes over the same seconds, registrations "
          "added up; p50 the median of theirs; cores busy: CPU time over the window; server-bound: "
          f"the server kept at least {SERVER_BOUND_CORES} of its 2 processors busy.")


if __name__ == "__main__":
    main()
