#!/usr/bin/env python3
"""The table of run-figures.sh, made from its results file (one JSON line a cell).

    python3 bench/service/figures_table.py RESULTS.jsonl [RUN.txt]

Prints markdown: for each certificate the servers at each client count (medians over the
rounds, and the ratios of those medians to nginx's), what the stores cost beside their floor,
the server-bound capacity, and the goals with the ratio of each round beside the ratio of the
medians. A cell marked by the run (its generators or the machine short of CPU) is shown with
its mark and no goal is judged on it; with an earlier service in the run ("old" servers), the
goals are given for both. RUN.txt (the run's settings and
machine) is quoted at the top when given.
"""
import collections
import json
import statistics
import sys

NAMES = {"nginx": "nginx", "baseline": "no store", "sqlite": "SQLite", "postgres": "PostgreSQL"}
NAMES.update({"old-" + k: "old " + v for k, v in list(NAMES.items()) if k != "nginx"})
NAMES.update({"floor-sqlite": "floor, SQLite", "floor-postgres": "floor, PostgreSQL"})
CERTS = {"rsa": "RSA-2048", "ecdsa": "ECDSA P-256"}
MODE_ORDER = ["nginx", "baseline", "old-baseline", "sqlite", "old-sqlite", "postgres",
              "old-postgres"]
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
        elif "registrations_per_s" in cell or "rows_per_s" in cell:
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


def judged(cell):
    return not cell.get("marks")


def round_ratios(runs, anchor_runs, field):
    """The ratio of each round in which both were measured and neither was marked."""
    mine, theirs = by_round(runs), by_round(anchor_runs)
    return [mine[k][field] / theirs[k][field] for k in sorted(mine)
            if k in theirs and theirs[k][field] > 0 and judged(mine[k]) and judged(theirs[k])]


def marks_of(runs):
    marks = sorted({m for r in runs for m in r.get("marks", [])})
    return f" [{'; '.join(marks)}: {sum(1 for r in runs if not judged(r))} of {len(runs)}]" \
        if marks else ""


def added_cpu(runs, base_runs, judged_only=True):
    """The median over the rounds (unmarked in both, unless judged_only is false) of the CPU a
    registration above base."""
    mine, theirs = by_round(runs), by_round(base_runs)
    values = [mine[k]["server_cpu_ms_per_registration"] - theirs[k]["server_cpu_ms_per_registration"]
              for k in mine
              if k in theirs and (not judged_only or (judged(mine[k]) and judged(theirs[k])))]
    return statistics.median(values) if values else None


def cost_text(runs, base_runs):
    """The added CPU over the judged rounds; over all rounds with "*" when none was judged."""
    value = added_cpu(runs, base_runs)
    if value is not None:
        return text(value, 3)
    value = added_cpu(runs, base_runs, judged_only=False)
    return text(value, 3) + "*" if value is not None else "–"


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
    variants = [v for v in ("", "old-") if any(k[3] == v + "baseline" for k in cells)]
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
                      f"{sum(r['failed'] for r in runs)}{marks_of(runs)} |")
        print()

    stores = [m for m in ("sqlite", "postgres") if any(k[3] == m for k in cells)]
    if stores:
        print("### What the stores cost: CPU a registration above no store, and the floor")
        print()
        print("| certificate | clients | store | service | added ms/reg | database ms/reg | "
              "floor reg/s | floor rows a commit | floor ms/row | floor database ms/row |")
        print("|:---|---:|:---|:---|---:|---:|---:|---:|---:|---:|")
        for cert in certs:
            for n in clients:
                for mode in stores:
                    floor = cells.get(("shared", cert, n, "floor-" + mode), [])
                    for variant in variants:
                        runs = cells.get(("shared", cert, n, variant + mode))
                        base = cells.get(("shared", cert, n, variant + "baseline"))
                        if not runs or not base:
                            continue
                        db = median(runs, "store_cpu_ms_per_registration")
                        print(f"| {CERTS[cert]} | {n} | {NAMES[mode]} | "
                              f"{'old' if variant else 'new'} | "
                              f"{cost_text(runs, base)} | {text(db, 3)} | "
                              f"{text(median(floor, 'rows_per_s')) if not variant else ''} | "
                              f"{text(median(floor, 'rows_per_commit'), 2) if not variant else ''} | "
                              f"{text(median(floor, 'own_cpu_ms_per_row'), 3) if not variant else ''} | "
                              f"{text(median(floor, 'store_cpu_ms_per_row'), 3) if not variant else ''} |")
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
        rounds_judged = {r["round"] for r in runs if judged(r)} & \
            {r["round"] for r in anchor_runs if judged(r)}
        if not rounds_judged:
            goals.append(f"- {what}: not judged (every round's cells were marked)")
            return
        runs = [r for r in runs if r["round"] in rounds_judged]
        anchor_runs = [r for r in anchor_runs if r["round"] in rounds_judged]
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

    def cost_goal(what, runs, base_runs, limit):
        if not runs or not base_runs:
            return
        value = added_cpu(runs, base_runs)
        if value is None:
            goals.append(f"- {what}: not judged (every round's cells were marked)")
            return
        goals.append(f"- {what}: {value:.3f} ms (goal ≤ {limit} ms): "
                     f"{'meets' if value <= limit else 'misses'} it")

    def db_goal(what, runs, limit):
        runs = [r for r in runs or [] if judged(r)]
        value = median(runs, "store_cpu_ms_per_registration")
        if value is not None:
            goals.append(f"- {what}: {value:.3f} ms (goal ≤ {limit} ms): "
                         f"{'meets' if value <= limit else 'misses'} it")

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
             "registrations_per_s", 0.9, True, bound=True)
        goal(f"{name}, server-bound CPU a registration, no store, against nginx",
             cells.get(("pinned", cert, 64, "baseline")), cells.get(("pinned", cert, 64, "nginx")),
             "server_cpu_ms_per_registration", 1.15, False)
        for variant in variants:
            v = "old service, " if variant else ""
            for mode in ("sqlite", "postgres"):
                goal(f"{name}, {v}16 clients, {NAMES[mode]} rate against no store",
                     cells.get(("shared", cert, 16, variant + mode)),
                     cells.get(("shared", cert, 16, variant + "baseline")),
                     "registrations_per_s", 0.9, True)
            cost_goal(f"{name}, {v}16 clients, SQLite's added service CPU a registration",
                      cells.get(("shared", cert, 16, variant + "sqlite")),
                      cells.get(("shared", cert, 16, variant + "baseline")), 0.25)
            cost_goal(f"{name}, {v}16 clients, PostgreSQL's added service CPU a registration",
                      cells.get(("shared", cert, 16, variant + "postgres")),
                      cells.get(("shared", cert, 16, variant + "baseline")), 0.15)
            db_goal(f"{name}, {v}16 clients, PostgreSQL's own CPU a registration",
                    cells.get(("shared", cert, 16, variant + "postgres")), 0.5)
            goal(f"{name}, {v}1 client, SQLite's service CPU a registration against no store",
                 cells.get(("shared", cert, 1, variant + "sqlite")),
                 cells.get(("shared", cert, 1, variant + "baseline")),
                 "server_cpu_ms_per_registration", 1.6, False)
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
          "Every row: as many kv_load processes as its clients up to the run's most, one a "
          "processor, the server on the others; a mark says in how many rounds the generators "
          "or the machine ran short of CPU (those rounds are judged by no goal). Added ms/reg: "
          "the service's CPU a registration above no store in the same round, median over the "
          "rounds whose cells were not marked (with *: over every round, when all were marked, "
          "so not judged); the floor: store_floor at the rate the cell reached. "
          "Server-bound rows: several kv_load processes over the same seconds, registrations "
          "added up; p50 the median of theirs; cores busy: CPU time over the window; server-bound: "
          f"the server kept at least {SERVER_BOUND_CORES} of its 2 processors busy.")


if __name__ == "__main__":
    main()
