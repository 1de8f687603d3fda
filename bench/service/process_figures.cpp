/*
 * Reads CPU time and memory figures of processes from Linux /proc files, and of this process from
 * getrusage. process_cpu_ms parses /proc/PID/stat for user plus system clock ticks and the parent
 * pid. process_and_children scans every numeric /proc entry and keeps pid plus the entries whose
 * parent is pid. The tree functions sum a figure over that list, and status_kb scans
 * /proc/PID/status for one named field. A value that cannot be read comes back as -1.
 */
#include "process_figures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

long status_kb(long pid, const char *field) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/status", pid);
    FILE *file = fopen(path, "r");
    if (file == nullptr) {
        return -1;
    }
    long value = -1;
    char line[256];
    const size_t field_length = strlen(field);
    while (fgets(line, sizeof line, file) != nullptr) {
        // The colon check stops a field name from matching a longer one that starts with it, so
        // "Vm" cannot hit "VmPeak".
        if (strncmp(line, field, field_length) == 0 && line[field_length] == ':') {
            // strtol skips the blanks after the colon and stops at " kB".
            value = strtol(line + field_length + 1, nullptr, 10);
            break;
        }
    }
    fclose(file);
    return value;
}

double process_cpu_ms(long pid, long *parent) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE *file = fopen(path, "r");
    if (file == nullptr) {
        return -1;
    }
    char text[1024] = {};
    const size_t n = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    // fread does not terminate the text; n is at most 1023, so the index fits.
    text[n] = '\0';
    // The fields after the command name, which is in parentheses and may hold blanks: state
    // is field 3, utime and stime are fields 14 and 15.
    const char *after_name = strrchr(text, ')');
    long ppid = 0;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    if (after_name == nullptr ||
        sscanf(after_name + 1, " %*c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ppid,
               &utime, &stime) != 3) {
        return -1;
    }
    if (parent != nullptr) {
        *parent = ppid;
    }
    // For example, 250 ticks at 100 ticks a second give 2500 ms.
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<long> process_and_children(long pid) {
    std::vector<long> found;
    if (process_cpu_ms(pid) < 0) {
        return found;
    }
    found.push_back(pid);
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    while (const dirent *entry = readdir(proc)) {
        char *end = nullptr;
        const long child = strtol(entry->d_name, &end, 10);
        long parent = 0;
        // The end check rejects names such as "self". Only direct children are kept, not their
        // children.
        if (*end == '\0' && child > 0 && process_cpu_ms(child, &parent) >= 0 && parent == pid) {
            found.push_back(child);
        }
    }
    closedir(proc);
    return found;
}

double process_tree_cpu_ms(long pid) {
    const std::vector<long> processes = process_and_children(pid);
    if (processes.empty()) {
        return -1;
    }
    return std::accumulate(processes.begin(), processes.end(), 0.0, [](double total, long p) {
        // A child that exits after listing counts as 0, so the total stays non-negative.
        return total + std::max(0.0, process_cpu_ms(p));
    });
}

long process_tree_status_kb(long pid, const char *field, long *largest) {
    const std::vector<long> processes = process_and_children(pid);
    long total = processes.empty() ? -1 : 0;
    *largest = -1;
    for (const long p : processes) {
        const long kb = status_kb(p, field);
        if (kb >= 0) {
            total += kb;
            *largest = std::max(*largest, kb);
        }
    }
    return total;
}

double own_cpu_ms() {
    struct rusage used {};
    getrusage(RUSAGE_SELF, &used);
    const auto ms = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
    };
    return ms(used.ru_utime) + ms(used.ru_stime);
}
