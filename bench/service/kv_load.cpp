// kv_load: a load generator for the registration service. It sends real registration forms,
// sealed by the program's own sealing code under today's key and built by its own form builder
// with a business address, so that the service judges them valid and stores them ("1"), over
// HTTPS with a new connection and a full handshake per request, as separate installer
// processes would: no connection reuse, no TLS session resumption. N clients run at once on
// one thread (libcurl's multi interface); each starts its next request as soon as its last one
// ends. Every form is content of its own (see form_source), so no request is a replay of
// another.
//
//   kv_load --url URL --cacert FILE [--clients N] [--duration S] [--warmup S]
//           [--window-start UNIX_SECONDS] [--pid PID] [--store-pid PID] [--email ADDRESS]
//           [--json]
//   kv_load --help | -h | --version
//
// It reports the registrations per second of the measured part (the requests that ended
// within the --duration seconds after the warm-up; those still running at the end are let
// finish and not counted), p50 and p99 of their latencies, the requests that did not get "1" by
// kind, and, with --pid, the memory of the server from /proc: of that process and of its
// children (a server with worker processes), their summed resident size when the measurement
// starts and ends, the largest sum sampled once a second, and their peaks (VmHWM) since they
// started, summed and the largest one; and the CPU time a registration took in those processes
// and in kv_load itself (on a shared machine a steadier figure than the rate, which follows the
// CPU it is given). --store-pid names a database server's main process: the CPU of it and of
// its children (the server's connection processes) is reported the same way.
//
// With --json, service_cpu_ms, store_cpu_ms and load_cpu_ms are the CPU of the server, the
// database server and kv_load itself over the measured window.
//
// --window-start puts the start of the measured part at a wall-clock time instead of after the
// warm-up, so that several kv_load processes against one server measure the same seconds; their
// registrations then add up, and the server's CPU over the window (service_cpu_ms in --json)
// is the same figure in each.
//
// Exit codes: 0 every measured request got "1"; 1 usage; 2 some did not (the figures are
// printed all the same).
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include "enrol/registration.h"
#include "kv_version.h"
#include "seal/sealing.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct options {
    const char *url = nullptr;
    const char *cacert = nullptr;
    int clients = 16;
    double duration = 10;
    double warmup = 2;
    double window_start = 0; // wall-clock seconds; 0: after the warm-up
    long pid = 0;
    long store_pid = 0;
    const char *email = "it-purchasing@keller-werkzeuge.de";
    bool json = false;
    bool help = false;    // --help or -h: the usage on standard output
    bool version = false; // --version
};

void usage(FILE *out) {
    fputs("usage: kv_load --url URL --cacert FILE [--clients N] [--duration S] [--warmup S]\n"
          "               [--window-start UNIX_SECONDS] [--pid PID] [--store-pid PID]\n"
          "               [--email ADDRESS] [--json]\n"
          "       kv_load --help | --version\n"
          "Sends valid registration forms, a new TLS connection each, from N clients at once\n"
          "(default 16) for S seconds (default 10) after a warm-up (default 2) or from a\n"
          "wall-clock time, and reports registrations/s, p50/p99 latency and, with --pid, the\n"
          "CPU and memory of that process and its children.\n"
          "Exit codes: 0 every measured request got \"1\"; 1 usage; 2 some did not.\n",
          out);
}

bool parse_number(const char *text, double low, double high, double *out) {
    char *end = nullptr;
    const double value = strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= low && value <= high)) {
        return false;
    }
    *out = value;
    return true;
}

bool parse_options(int argc, char **argv, options *out) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        double number = 0;
        if (arg == "--url" && has_value) {
            out->url = argv[++i];
        } else if (arg == "--cacert" && has_value) {
            out->cacert = argv[++i];
        } else if (arg == "--email" && has_value) {
            out->email = argv[++i];
        } else if (arg == "--clients" && has_value && parse_number(argv[++i], 1, 1000, &number)) {
            out->clients = static_cast<int>(number);
        } else if (arg == "--duration" && has_value &&
                   parse_number(argv[++i], 0.1, 86400, &number)) {
            out->duration = number;
        } else if (arg == "--warmup" && has_value && parse_number(argv[++i], 0, 3600, &number)) {
            out->warmup = number;
        } else if (arg == "--window-start" && has_value &&
                   parse_number(argv[++i], 1, 1e11, &number)) {
            out->window_start = number;
        } else if (arg == "--pid" && has_value && parse_number(argv[++i], 1, 1e9, &number)) {
            out->pid = static_cast<long>(number);
        } else if (arg == "--store-pid" && has_value && parse_number(argv[++i], 1, 1e9, &number)) {
            out->store_pid = static_cast<long>(number);
        } else if (arg == "--json") {
            out->json = true;
        } else if (arg == "--help" || arg == "-h" || arg == "--version") {
            (arg == "--version" ? out->version : out->help) = true;
            return true;
        } else {
            fprintf(stderr, "kv_load: unexpected or invalid argument %s\n", argv[i]);
            return false;
        }
    }
    return out->url != nullptr && out->cacert != nullptr;
}

// Forms.

void append_ascii(std::u16string *out, std::string_view text) {
    out->append(text.begin(), text.end());
}

// The four sealed values of one installer's records.
struct sealed_pair {
    std::string req;
    std::string marketing;
    std::string len_request;
    std::string len_marketing;
};

// Records of the program's shape with a hardware digest and serials of their own, sealed with
// seal_records under the key of the current UTC date. False when sealing fails.
bool seal_pair(std::mt19937_64 *random, sealed_pair *out) {
    char digest[65];
    for (int i = 0; i < 4; ++i) {
        snprintf(digest + 16 * i, 17, "%016" PRIx64, static_cast<uint64_t>((*random)()));
    }
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);

    std::u16string request = u"KESTRAVONIX/C#";
    append_ascii(&request, digest);
    request += u"#KESTRA/VONIX#x64-based PC#OptiPlex 7090&4C4C4544-0042-3510-8052-B4C04F4A4E31#";
    request += u"Intel(R) Core(TM) i7-10700 CPU @ 2.90GHz&BFEBFBFF000A0655#34204332032#";
    request += u"Dell Inc.&/";
    append_ascii(&request, std::string_view(digest, 14));
    request += u"/#Dell Inc.&";
    append_ascii(&request, std::string_view(digest + 50, 7));
    request += u"#";
    std::u16string marketing = u"Keller Werkzeuge GmbH#ws-";
    append_ascii(&marketing, std::string_view(digest + 20, 6));
    marketing += u".keller-werkzeuge.de#";
    append_ascii(&marketing, stamp);
    marketing += u"#";

    std::vector<uint16_t> request_buffer(KV_REQUEST_AREA_BYTES, 0);
    std::vector<uint16_t> marketing_buffer(KV_MARKETING_AREA_BYTES, 0);
    std::copy(request.begin(), request.end(), request_buffer.begin());
    std::copy(marketing.begin(), marketing.end(), marketing_buffer.begin());
    sealed_form_values values{};
    const bool sealed = seal_records(request_buffer.data(), marketing_buffer.data(), &utc, &values);
    if (sealed) {
        *out = {values.req, values.marketing, values.len_request, values.len_marketing};
    }
    release_sealed_form_values(&values);
    return sealed;
}

// The forms of a run. Sealing with the program's own cipher costs the generator as much CPU
// as a tenth of a request, so a pool of record pairs is sealed once, and each form takes the
// next pair with an address of its own (local part, a run number and a serial): every form is
// new content to the service, never a replay.
struct form_source {
    std::vector<sealed_pair> pairs;
    std::string local;
    std::string domain; // "@" included
    uint64_t run = 0;
    uint64_t serial = 0;
};

bool make_form_source(const char *email, size_t n_pairs, form_source *out) {
    const std::string_view address = email;
    const size_t at = address.rfind('@');
    if (at == std::string_view::npos || at == 0) {
        return false;
    }
    std::mt19937_64 random(static_cast<uint64_t>(time(nullptr)) ^
                           (static_cast<uint64_t>(getpid()) << 32));
    out->local = address.substr(0, at);
    out->domain = address.substr(at);
    out->run = random() % 0x100000000u;
    out->pairs.resize(n_pairs);
    for (sealed_pair &pair : out->pairs) {
        if (!seal_pair(&random, &pair)) {
            return false;
        }
    }
    return true;
}

// The next form, built by the program's own form builder. False when the heap has no room.
bool next_form(form_source *source, std::string *body) {
    const sealed_pair &pair = source->pairs[source->serial % source->pairs.size()];
    char tag[40];
    snprintf(tag, sizeof tag, ".%08" PRIx64 ".%" PRIu64, source->run, source->serial++);
    const std::string address = source->local + tag + source->domain;
    size_t length = 0;
    char *form =
        registration_form_body(pair.req.c_str(), address.c_str(), pair.marketing.c_str(),
                               pair.len_request.c_str(), pair.len_marketing.c_str(), &length);
    if (form == nullptr) {
        return false;
    }
    body->assign(form, length);
    free(form);
    return true;
}

// Memory of the service.

// A "VmXXX:   1234 kB" value of /proc/PID/status in kB; -1 when it cannot be read.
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
        if (strncmp(line, field, field_length) == 0 && line[field_length] == ':') {
            value = strtol(line + field_length + 1, nullptr, 10);
            break;
        }
    }
    fclose(file);
    return value;
}

// The CPU time that process pid has used (user and system), in ms; -1 when unknown. With
// parent, the parent process's pid goes to *parent.
double process_cpu_ms(long pid, long *parent = nullptr) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE *file = fopen(path, "r");
    if (file == nullptr) {
        return -1;
    }
    char text[1024] = {};
    const size_t n = fread(text, 1, sizeof text - 1, file);
    fclose(file);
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
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Process pid and its children (a server's workers, a database server's connection
// processes), pid first; empty when pid is gone.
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
        if (*end == '\0' && child > 0 && process_cpu_ms(child, &parent) >= 0 && parent == pid) {
            found.push_back(child);
        }
    }
    closedir(proc);
    return found;
}

// The CPU time of process pid and of its children, in ms; -1 when pid is gone.
double process_tree_cpu_ms(long pid) {
    const std::vector<long> processes = process_and_children(pid);
    if (processes.empty()) {
        return -1;
    }
    double total = 0;
    for (const long p : processes) {
        total += std::max(0.0, process_cpu_ms(p));
    }
    return total;
}

// A /proc/PID/status value of process pid and of its children, summed, in kB, with the largest
// single one in *largest; -1 (and *largest -1) when pid is gone.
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

// This process's own CPU time in ms.
double own_cpu_ms() {
    struct rusage used {};
    getrusage(RUSAGE_SELF, &used);
    const auto ms = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
    };
    return ms(used.ru_utime) + ms(used.ru_stime);
}

// The clients.

struct client {
    CURL *easy = nullptr;
    std::string body;
    std::string reply;
    clock_type::time_point started;
    char error[CURL_ERROR_SIZE] = {};
};

size_t collect(char *data, size_t size, size_t count, void *user) {
    static_cast<client *>(user)->reply.append(data, size * count);
    return size * count;
}

bool start_request(client *c, const options &opts, form_source *forms, CURLM *multi) {
    if (!next_form(forms, &c->body)) {
        return false;
    }
    c->reply.clear();
    c->error[0] = '\0';
    CURL *e = c->easy;
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, opts.url);
    curl_easy_setopt(e, CURLOPT_CAINFO, opts.cacert);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, c->body.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(c->body.size()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, c);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, c->error);
    curl_easy_setopt(e, CURLOPT_PRIVATE, c);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 30000L);
    // Each installer is a process of its own: a new connection and a full handshake.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    c->started = clock_type::now();
    return curl_multi_add_handle(multi, e) == CURLM_OK;
}

struct tally {
    std::vector<double> latencies_ms; // of the requests that got "1"
    long accepted = 0;
    long transport_failed = 0;
    long http_refused = 0; // an HTTP status other than 200 (503: no verdict)
    long other_verdict = 0;
    char first_failure[CURL_ERROR_SIZE + 64] = {};
};

void count_result(tally *t, const client &c, CURLcode code, double ms) {
    long status = 0;
    curl_easy_getinfo(c.easy, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK) {
        ++t->transport_failed;
        if (t->first_failure[0] == '\0') {
            snprintf(t->first_failure, sizeof t->first_failure, "transfer: %s",
                     c.error[0] != '\0' ? c.error : curl_easy_strerror(code));
        }
    } else if (status != 200) {
        ++t->http_refused;
        if (t->first_failure[0] == '\0') {
            snprintf(t->first_failure, sizeof t->first_failure, "HTTP status %ld", status);
        }
    } else if (c.reply.empty() || c.reply[0] != '1') {
        ++t->other_verdict;
        if (t->first_failure[0] == '\0') {
            snprintf(t->first_failure, sizeof t->first_failure, "reply \"%.20s\"", c.reply.c_str());
        }
    } else {
        ++t->accepted;
        t->latencies_ms.push_back(ms);
    }
}

// The nearest-rank percentile of sorted values.
double percentile(const std::vector<double> &sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    const size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size()) + 0.5);
    return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

} // namespace

int main(int argc, char **argv) {
    options opts;
    if (!parse_options(argc, argv, &opts)) {
        usage(stderr);
        return 1;
    }
    if (opts.help) {
        usage(stdout);
        return 0;
    }
    if (opts.version) {
        printf("kv_load %s\n", KV_VERSION);
        return 0;
    }
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        fputs("kv_load: libcurl does not start\n", stderr);
        return 1;
    }
    CURLM *multi = curl_multi_init();
    std::vector<client> clients(static_cast<size_t>(opts.clients));
    form_source forms;
    if (!make_form_source(opts.email, 64 + 4 * clients.size(), &forms)) {
        fputs("kv_load: cannot seal the forms (or --email is no address)\n", stderr);
        return 1;
    }
    for (client &c : clients) {
        c.easy = curl_easy_init();
        if (c.easy == nullptr || !start_request(&c, opts, &forms, multi)) {
            fputs("kv_load: cannot start a request (libcurl failed)\n", stderr);
            return 1;
        }
    }

    const clock_type::time_point begin = clock_type::now();
    const auto seconds = [](double s) {
        return std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(s));
    };
    clock_type::time_point measure_from = begin + seconds(opts.warmup);
    if (opts.window_start > 0) {
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        const double now_s =
            static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) / 1e9;
        if (opts.window_start < now_s) {
            fprintf(stderr, "kv_load: --window-start lies %.3f s in the past\n",
                    now_s - opts.window_start);
            return 1;
        }
        measure_from = begin + seconds(opts.window_start - now_s);
    }
    const clock_type::time_point measure_to = measure_from + seconds(opts.duration);
    tally measured;
    long warmup_requests = 0;
    long rss_start_kb = -1;
    long rss_max_kb = -1;
    clock_type::time_point next_sample = measure_from;
    // CPU time of the service and of this generator over the window (taken at its first
    // sample and after its end).
    double service_cpu_start = -1;
    double own_cpu_start = -1;
    double service_cpu_end = -1;
    double own_cpu_end = -1;
    double store_cpu_start = -1;
    double store_cpu_end = -1;
    int running = static_cast<int>(clients.size());
    while (running > 0) {
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg *message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            client *c = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &c);
            const CURLcode code = message->data.result;
            curl_multi_remove_handle(multi, c->easy);
            const clock_type::time_point now = clock_type::now();
            const double ms = std::chrono::duration<double, std::milli>(now - c->started).count();
            // Throughput is the ends per second within the window (in a steady state as many
            // as start); the ramp of the first handshakes lies in the warm-up.
            if (now >= measure_from && now <= measure_to) {
                count_result(&measured, *c, code, ms);
            } else if (now < measure_from) {
                ++warmup_requests;
            }
            if (now < measure_to) {
                if (!start_request(c, opts, &forms, multi)) {
                    fputs("kv_load: cannot start a request (libcurl failed)\n", stderr);
                    return 1;
                }
                ++running;
            }
        }
        const clock_type::time_point now = clock_type::now();
        if (own_cpu_start < 0 && now >= measure_from) {
            own_cpu_start = own_cpu_ms();
            service_cpu_start = opts.pid != 0 ? process_tree_cpu_ms(opts.pid) : -1;
            store_cpu_start = opts.store_pid != 0 ? process_tree_cpu_ms(opts.store_pid) : -1;
        }
        if (own_cpu_end < 0 && now > measure_to) {
            own_cpu_end = own_cpu_ms();
            service_cpu_end = opts.pid != 0 ? process_tree_cpu_ms(opts.pid) : -1;
            store_cpu_end = opts.store_pid != 0 ? process_tree_cpu_ms(opts.store_pid) : -1;
        }
        if (opts.pid != 0 && now >= next_sample && now <= measure_to) {
            long largest = 0;
            const long rss = process_tree_status_kb(opts.pid, "VmRSS", &largest);
            rss_start_kb = rss_start_kb < 0 ? rss : rss_start_kb;
            rss_max_kb = std::max(rss_max_kb, rss);
            next_sample += std::chrono::seconds(1);
        }
        if (running > 0) {
            curl_multi_poll(multi, nullptr, 0, 50, nullptr);
        }
    }
    long largest_rss_kb = -1;
    long largest_hwm_kb = -1;
    long server_processes = 0;
    const long rss_end_kb =
        opts.pid != 0 ? process_tree_status_kb(opts.pid, "VmRSS", &largest_rss_kb) : -1;
    const long hwm_kb =
        opts.pid != 0 ? process_tree_status_kb(opts.pid, "VmHWM", &largest_hwm_kb) : -1;
    if (opts.pid != 0) {
        server_processes = static_cast<long>(process_and_children(opts.pid).size());
    }
    for (client &c : clients) {
        curl_easy_cleanup(c.easy);
    }
    curl_multi_cleanup(multi);
    curl_global_cleanup();

    std::sort(measured.latencies_ms.begin(), measured.latencies_ms.end());
    const double rate = static_cast<double>(measured.accepted) / opts.duration;
    const double p50 = percentile(measured.latencies_ms, 50);
    const double p99 = percentile(measured.latencies_ms, 99);
    const long failed = measured.transport_failed + measured.http_refused + measured.other_verdict;
    const double registrations = static_cast<double>(std::max(1L, measured.accepted));
    const double service_cpu_window =
        service_cpu_start >= 0 && service_cpu_end >= 0 ? service_cpu_end - service_cpu_start : -1;
    const double service_cpu = service_cpu_window >= 0 ? service_cpu_window / registrations : -1;
    const double store_cpu_window =
        store_cpu_start >= 0 && store_cpu_end >= 0 ? store_cpu_end - store_cpu_start : -1;
    const double store_cpu = store_cpu_window >= 0 ? store_cpu_window / registrations : -1;
    const double own_cpu_window =
        own_cpu_start >= 0 && own_cpu_end >= 0 ? own_cpu_end - own_cpu_start : -1;
    const double own_cpu = own_cpu_window >= 0 ? own_cpu_window / registrations : -1;
    if (opts.json) {
        printf("{\"clients\":%d,\"duration_s\":%.1f,\"accepted\":%ld,\"failed\":%ld,"
               "\"transport_failed\":%ld,\"http_refused\":%ld,\"other_verdict\":%ld,"
               "\"registrations_per_s\":%.1f,\"p50_ms\":%.1f,\"p99_ms\":%.1f,"
               "\"rss_start_kb\":%ld,\"rss_max_kb\":%ld,\"rss_end_kb\":%ld,\"vm_hwm_kb\":%ld,"
               "\"vm_hwm_largest_kb\":%ld,\"server_processes\":%ld,\"service_cpu_ms\":%.1f,"
               "\"service_cpu_ms_per_registration\":%.3f,\"store_cpu_ms_per_registration\":%.3f,"
               "\"load_cpu_ms_per_registration\":%.3f,\"store_cpu_ms\":%.1f,"
               "\"load_cpu_ms\":%.1f}\n",
               opts.clients, opts.duration, measured.accepted, failed, measured.transport_failed,
               measured.http_refused, measured.other_verdict, rate, p50, p99, rss_start_kb,
               rss_max_kb, rss_end_kb, hwm_kb, largest_hwm_kb, server_processes, service_cpu_window,
               service_cpu, store_cpu, own_cpu, store_cpu_window, own_cpu_window);
    } else {
        printf("%d clients, %.1f s measured after %.1f s of warm-up (%ld requests)\n", opts.clients,
               opts.duration, opts.warmup, warmup_requests);
        printf("registrations: %ld (%.1f/s); latency p50 %.1f ms, p99 %.1f ms\n", measured.accepted,
               rate, p50, p99);
        printf("not registered: %ld (transfer failed %ld, HTTP status not 200 %ld, other "
               "reply %ld)\n",
               failed, measured.transport_failed, measured.http_refused, measured.other_verdict);
        if (opts.pid != 0) {
            printf("process %ld and its children (%ld in all): resident %ld kB at start, %ld kB "
                   "at most, %ld kB at end; peak (VmHWM) %ld kB summed, %ld kB the largest; "
                   "%.2f ms of CPU a registration\n",
                   opts.pid, server_processes, rss_start_kb, rss_max_kb, rss_end_kb, hwm_kb,
                   largest_hwm_kb, service_cpu);
        }
        if (opts.store_pid != 0) {
            printf("database server %ld and its children: %.2f ms of CPU a registration\n",
                   opts.store_pid, store_cpu);
        }
        printf("kv_load itself: %.2f ms of CPU a registration\n", own_cpu);
    }
    if (failed > 0) {
        fprintf(stderr, "kv_load: first failure: %s\n", measured.first_failure);
    }
    return failed > 0 || measured.accepted == 0 ? 2 : 0;
}
