// What a benchmark reads of processes from /proc and getrusage: CPU time and memory of a
// server, of its children (a server's workers, a database server's connection processes) and
// of the benchmark itself. Linux only, as the benchmarks are.
#ifndef KV_BENCH_PROCESS_FIGURES_H
#define KV_BENCH_PROCESS_FIGURES_H

#include <vector>

// A "VmXXX:   1234 kB" value of /proc/PID/status in kB; -1 when it cannot be read.
long status_kb(long pid, const char *field);

// The CPU time that process pid has used (user and system), in ms; -1 when unknown. With
// parent, the parent process's pid goes to *parent.
double process_cpu_ms(long pid, long *parent = nullptr);

// Process pid and its children, pid first; empty when pid is gone.
std::vector<long> process_and_children(long pid);

// The CPU time of process pid and of its children, in ms; -1 when pid is gone.
double process_tree_cpu_ms(long pid);

// A /proc/PID/status value of process pid and of its children, summed, in kB, with the largest
// single one in *largest; -1 (and *largest -1) when pid is gone.
long process_tree_status_kb(long pid, const char *field, long *largest);

// This process's own CPU time in ms.
double own_cpu_ms();

#endif
