/*
 * Collects the service's metrics in memory and writes them out as Prometheus text exposition. Each
 * registration call builds one heap-allocated family in families_. Counters, gauges and histograms
 * are handed back as pointers that the rest of the service updates with atomics, while callback
 * families keep only functions. render() walks the families in registration order, reads the live
 * values and calls the callbacks, and for the process family reads /proc at that moment. families_
 * is read without a lock, so every registration must finish before render() first runs.
 */
#include "metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Selects which members of a family are set and how render() writes that family.
enum class family_kind { counter, counter_function, gauge, gauge_function, histogram, process };

// A number as the exposition format writes it: integers without a fraction, others in the
// shortest form that reads back the same, and the special values by their names.
std::string number_text(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    char text[32];
    // Whole numbers below 1e15 print exactly with no exponent, so 42.0 gives "42"; larger ones
    // fall through to the %g search, so 1e15 gives "1e+15".
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        snprintf(text, sizeof text, "%.0f", value);
        return text;
    }
    // Tries 1 to 17 significant digits and keeps the first text that parses back to the same
    // double: 0.1 stops at one digit as "0.1", while 0.30000000000000004 needs all 17, and the
    // last attempt stays in text when the loop ends.
    for (int digits = 1; digits <= 17; ++digits) {
        snprintf(text, sizeof text, "%.*g", digits, value);
        if (strtod(text, nullptr) == value) {
            break;
        }
    }
    return text;
}

// A label value in quotes: backslash, double quote and line feed escaped.
void append_label_value(std::string *out, std::string_view value) {
    out->push_back('"');
    for (const char c : value) {
        if (c == '\\' || c == '"') {
            out->push_back('\\');
            out->push_back(c);
        } else if (c == '\n') {
            out->append("\\n");
        } else {
            out->push_back(c);
        }
    }
    out->push_back('"');
}

// Writes the HELP and TYPE lines; in HELP text only backslash and line feed are escaped, so a
// double quote passes through unchanged.
void append_header(std::string *out, const std::string &name, const std::string &help,
                   const char *type) {
    out->append("# HELP ").append(name).push_back(' ');
    for (const char c : help) {
        if (c == '\\') {
            out->append("\\\\");
        } else if (c == '\n') {
            out->append("\\n");
        } else {
            out->push_back(c);
        }
    }
    out->append("\n# TYPE ").append(name).push_back(' ');
    out->append(type).push_back('\n');
}

// Writes one sample line; an empty labels string leaves out the braces, giving "name value".
void append_sample(std::string *out, const std::string &name, const std::string &labels,
                   const std::string &value) {
    out->append(name);
    if (!labels.empty()) {
        out->append("{").append(labels).push_back('}');
    }
    out->append(" ").append(value).push_back('\n');
}

// The n-th field (counted from 1, as proc(5) counts them) of /proc/self/stat. The command name
// in field 2 may hold blanks and parentheses, so the count starts after its last ')'.
bool stat_fields(std::vector<std::string> *fields) {
    FILE *file = fopen("/proc/self/stat", "r");
    if (file == nullptr) {
        return false;
    }
    char line[1024];
    const bool read = fgets(line, sizeof line, file) != nullptr;
    fclose(file);
    const char *close = read ? strrchr(line, ')') : nullptr;
    if (close == nullptr) {
        return false;
    }
    // The three empty slots stand for fields 0, 1 and 2, so the first word after ')' (field 3)
    // lands at index 3 and every later index equals its proc(5) field number.
    fields->assign(3, std::string()); // fields 1 and 2 (and an unused 0) before it
    const char *p = close + 1;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\n') {
            ++p;
        }
        const char *start = p;
        while (*p != '\0' && *p != ' ' && *p != '\n') {
            ++p;
        }
        if (p > start) {
            fields->emplace_back(start, static_cast<size_t>(p - start));
        }
    }
    // At least 25 entries means index 24 exists, the highest index that read_process_figures
    // reads.
    return fields->size() > 24;
}

// The boot time from /proc/stat's "btime" line, in seconds since the epoch.
bool boot_time(double *out) {
    FILE *file = fopen("/proc/stat", "r");
    if (file == nullptr) {
        return false;
    }
    char line[256];
    bool found = false;
    // Stops at the first line beginning "btime "; when no line matches, false is returned and *out
    // is left as it was.
    while (!found && fgets(line, sizeof line, file) != nullptr) {
        found = strncmp(line, "btime ", 6) == 0;
        if (found) {
            *out = strtod(line + 6, nullptr);
        }
    }
    fclose(file);
    return found;
}

double open_descriptors() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        // NaN makes render() leave out process_open_fds instead of writing a count it could not
        // take.
        return NAN;
    }
    double n = 0;
    while (const dirent *entry = readdir(dir)) {
        // Skips names starting with '.', which drops the "." and ".." entries.
        n += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return n - 1; // the directory's own descriptor
}

} // namespace

// One registered family; only the members its kind uses are set, and the others stay empty. The
// process kind sets nothing but kind, because render() supplies fixed names for it.
struct metrics_registry::family {
    family_kind kind;
    std::string name;
    std::string help;
    std::unique_ptr<metric_counter> counter;
    std::unique_ptr<metric_gauge> gauge;
    std::function<double()> read;
    std::unique_ptr<metric_histogram> histogram;
    std::vector<std::string> label_names; // of a counter function
    std::vector<counter_reading> readings;
};

metrics_registry::metrics_registry() = default;
metrics_registry::~metrics_registry() = default;

// Normalises the label values to exactly one per label name, so values ("a") for names (x, y)
// become the key ("a", ""), and extra values are dropped. The lock covers only the map lookup and
// insertion. The returned pointer stays usable after the lock is released, because each count
// lives in its own heap allocation, and the map never moves it or removes it.
std::atomic<uint64_t> *metric_counter::slot(const std::vector<std::string> &label_values) {
    std::vector<std::string> key(label_names_.size());
    for (size_t i = 0; i < key.size() && i < label_values.size(); ++i) {
        key[i] = label_values[i];
    }
    const std::lock_guard<std::mutex> hold(lock_);
    std::unique_ptr<std::atomic<uint64_t>> &value = values_[key];
    if (value == nullptr) {
        value = std::make_unique<std::atomic<uint64_t>>(0);
    }
    return value.get();
}

void metric_counter::add(const std::vector<std::string> &label_values, uint64_t n) {
    // The addition happens outside the lock and is relaxed, since only the total is read.
    slot(label_values)->fetch_add(n, std::memory_order_relaxed);
}

void metric_counter::touch(const std::vector<std::string> &label_values) {
    slot(label_values);
}

// Allocates one bucket per bound plus a final one for values above the last bound, and starts each
// at zero.
metric_histogram::metric_histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
    for (size_t i = 0; i <= bounds_.size(); ++i) {
        buckets_[i] = 0;
    }
}

// Finds the first bound that is not below value, so a value equal to a bound counts in that
// bound's bucket. With bounds {0.1, 0.5}, 0.5 goes to index 1 and 0.7 to index 2, the overflow
// bucket.
void metric_histogram::observe(double value) {
    size_t i = 0;
    while (i < bounds_.size() && value > bounds_[i]) {
        ++i;
    }
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
    // Rounds the value to the nearest millionth before adding, so 0.0000025 becomes 3; a value at
    // or below zero adds nothing to the sum.
    const double micro = value > 0 ? value * 1e6 + 0.5 : 0;
    sum_micro_.fetch_add(static_cast<uint64_t>(micro), std::memory_order_relaxed);
}

// The returned pointer stays valid as families_ grows, because the vector holds pointers to
// separately allocated families.
metric_counter *metrics_registry::add_counter(const std::string &name, const std::string &help,
                                              std::vector<std::string> label_names) {
    auto f = std::make_unique<family>();
    f->kind = family_kind::counter;
    f->name = name;
    f->help = help;
    f->counter = std::make_unique<metric_counter>();
    f->counter->label_names_ = std::move(label_names);
    metric_counter *counter = f->counter.get();
    families_.push_back(std::move(f));
    return counter;
}

metric_gauge *metrics_registry::add_gauge(const std::string &name, const std::string &help) {
    auto f = std::make_unique<family>();
    f->kind = family_kind::gauge;
    f->name = name;
    f->help = help;
    f->gauge = std::make_unique<metric_gauge>();
    metric_gauge *gauge = f->gauge.get();
    families_.push_back(std::move(f));
    return gauge;
}

void metrics_registry::add_gauge_function(const std::string &name, const std::string &help,
                                          std::function<double()> read) {
    auto f = std::make_unique<family>();
    f->kind = family_kind::gauge_function;
    f->name = name;
    f->help = help;
    f->read = std::move(read);
    families_.push_back(std::move(f));
}

void metrics_registry::add_counter_function(const std::string &name, const std::string &help,
                                            std::vector<std::string> label_names,
                                            std::vector<counter_reading> readings) {
    auto f = std::make_unique<family>();
    f->kind = family_kind::counter_function;
    f->name = name;
    f->help = help;
    f->label_names = std::move(label_names);
    f->readings = std::move(readings);
    families_.push_back(std::move(f));
}

metric_histogram *metrics_registry::add_histogram(const std::string &name, const std::string &help,
                                                  std::vector<double> bounds) {
    auto f = std::make_unique<family>();
    f->kind = family_kind::histogram;
    f->name = name;
    f->help = help;
    f->histogram = std::make_unique<metric_histogram>(std::move(bounds));
    metric_histogram *histogram = f->histogram.get();
    families_.push_back(std::move(f));
    return histogram;
}

// Adds only a marker family; the figures are read anew at each render().
void metrics_registry::add_process_metrics() {
    auto f = std::make_unique<family>();
    f->kind = family_kind::process;
    families_.push_back(std::move(f));
}

// Both /proc/self/stat and /proc/stat are needed; if either read fails, the function returns false
// before writing anything to *out.
bool read_process_figures(process_figures *out) {
    std::vector<std::string> fields;
    double boot = 0;
    if (!stat_fields(&fields) || !boot_time(&boot)) {
        return false;
    }
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    // Fields 14 and 15 are user and system time in clock ticks; dividing their sum by the ticks
    // per second gives seconds, so 150 plus 50 at 100 ticks per second is 2 seconds.
    out->cpu_seconds =
        (strtod(fields[14].c_str(), nullptr) + strtod(fields[15].c_str(), nullptr)) / ticks;
    // Field 22 is the start time in ticks after boot, so 250000 ticks at 100 per second means 2500
    // seconds after btime.
    out->start_time_seconds = boot + strtod(fields[22].c_str(), nullptr) / ticks;
    out->virtual_bytes = strtod(fields[23].c_str(), nullptr);
    // Field 23 is already in bytes, while field 24 counts pages and is multiplied by the page
    // size.
    out->resident_bytes = strtod(fields[24].c_str(), nullptr) * page;
    out->open_fds = open_descriptors();
    rlimit limit{};
    // An unlimited soft limit becomes NaN, which render() skips.
    out->max_fds = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                       ? static_cast<double>(limit.rlim_cur)
                       : NAN;
    return true;
}

std::string metrics_registry::render() const {
    std::string out;
    for (const std::unique_ptr<family> &f : families_) {
        switch (f->kind) {
        case family_kind::counter: {
            append_header(&out, f->name, f->help, "counter");
            metric_counter &counter = *f->counter;
            // The counter's lock is held for the whole walk, so no combination can be inserted
            // while its samples are written; samples come out in the map's sorted order of label
            // values.
            const std::lock_guard<std::mutex> hold(counter.lock_);
            for (const auto &[values, count] : counter.values_) {
                std::string labels;
                for (size_t i = 0; i < values.size(); ++i) {
                    // Every key holds exactly one value per label name because slot() builds it
                    // that way, so label_names_[i] is always in range.
                    labels += (i > 0 ? "," : "") + counter.label_names_[i] + "=";
                    append_label_value(&labels, values[i]);
                }
                append_sample(&out, f->name, labels,
                              std::to_string(count->load(std::memory_order_relaxed)));
            }
            break;
        }
        case family_kind::counter_function:
            append_header(&out, f->name, f->help, "counter");
            // A label value missing from a reading is written as an empty string, and extra values
            // are not written.
            for (const counter_reading &reading : f->readings) {
                std::string labels;
                for (size_t i = 0; i < f->label_names.size(); ++i) {
                    labels += (i > 0 ? "," : "") + f->label_names[i] + "=";
                    append_label_value(
                        &labels, i < reading.label_values.size() ? reading.label_values[i] : "");
                }
                append_sample(&out, f->name, labels, number_text(reading.read()));
            }
            break;
        case family_kind::gauge:
            append_header(&out, f->name, f->help, "gauge");
            // The integer gauge prints through to_string, never with a fraction.
            append_sample(&out, f->name, "", std::to_string(f->gauge->value()));
            break;
        case family_kind::gauge_function:
            append_header(&out, f->name, f->help, "gauge");
            append_sample(&out, f->name, "", number_text(f->read()));
            break;
        case family_kind::histogram: {
            append_header(&out, f->name, f->help, "histogram");
            const metric_histogram &h = *f->histogram;
            // The count first: a bucket read after it never exceeds it.
            const uint64_t count = h.count_.load(std::memory_order_relaxed);
            const uint64_t sum = h.sum_micro_.load(std::memory_order_relaxed);
            uint64_t cumulative = 0;
            for (size_t i = 0; i < h.bounds_.size(); ++i) {
                cumulative += h.buckets_[i].load(std::memory_order_relaxed);
                std::string le = "le=";
                append_label_value(&le, number_text(h.bounds_[i]));
                append_sample(&out, f->name + "_bucket", le,
                              std::to_string(std::min(cumulative, count)));
            }
            append_sample(&out, f->name + "_bucket", "le=\"+Inf\"", std::to_string(count));
            // Converts the millionths back to the metric's unit, so a stored 3 is written as
            // "3e-06".
            append_sample(&out, f->name + "_sum", "", number_text(static_cast<double>(sum) / 1e6));
            append_sample(&out, f->name + "_count", "", std::to_string(count));
            break;
        }
        case family_kind::process: {
            process_figures p{};
            // When /proc cannot be read, the process family writes nothing at all, not even its
            // headers.
            if (!read_process_figures(&p)) {
                break;
            }
            const struct {
                const char *name;
                const char *help;
                const char *type;
                double value;
            } figures[] = {
                {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                 "counter", p.cpu_seconds},
                {"process_resident_memory_bytes", "Resident memory size in bytes.", "gauge",
                 p.resident_bytes},
                {"process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge",
                 p.virtual_bytes},
                {"process_open_fds", "Number of open file descriptors.", "gauge", p.open_fds},
                {"process_max_fds", "Maximum number of open file descriptors.", "gauge", p.max_fds},
                {"process_start_time_seconds",
                 "Start time of the process since unix epoch in seconds.", "gauge",
                 p.start_time_seconds},
            };
            for (const auto &figure : figures) {
                // A figure that could not be determined is left out together with its HELP and
                // TYPE lines.
                if (std::isnan(figure.value)) {
                    continue;
                }
                append_header(&out, figure.name, figure.help, figure.type);
                append_sample(&out, figure.name, "", number_text(figure.value));
            }
            break;
        }
        }
    }
    return out;
}
