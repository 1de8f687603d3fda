// The metrics of one service process, written in the Prometheus text exposition format
// (version 0.0.4): counters with labels, gauges (set, or read when written out), histograms,
// and the process's own figures under their standard process_* names, read from /proc at each
// scrape. They count what this process saw since it started, never store totals, so that the
// sums over several instances are right.
//
// Families are registered once, before serving. Gauges and histograms are updated without a
// lock; a counter's update takes one short lock to find its label combination.
// Names and label names must follow Prometheus' rules ([a-zA-Z_:][a-zA-Z0-9_:]*); the
// registry does not check them, the tests do (promtool).
#ifndef KV_TOOLS_METRICS_H
#define KV_TOOLS_METRICS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A counter family: one count for each combination of its label values.
class metric_counter {
  public:
    // Adds n to the count of the label values given (as many as the family's label names;
    // missing ones are empty, extra ones ignored). A new combination starts at 0.
    void add(const std::vector<std::string> &label_values, uint64_t n = 1);
    // Makes a combination appear with 0 before anything is counted, so that a rate over it is
    // defined from the first scrape on.
    void touch(const std::vector<std::string> &label_values);

  private:
    friend class metrics_registry;
    std::atomic<uint64_t> *slot(const std::vector<std::string> &label_values);
    std::vector<std::string> label_names_;
    std::mutex lock_;
    std::map<std::vector<std::string>, std::unique_ptr<std::atomic<uint64_t>>> values_;
};

// A gauge without labels.
class metric_gauge {
  public:
    void set(int64_t value) {
        value_.store(value, std::memory_order_relaxed);
    }
    void add(int64_t delta) {
        value_.fetch_add(delta, std::memory_order_relaxed);
    }
    int64_t value() const {
        return value_.load(std::memory_order_relaxed);
    }

  private:
    std::atomic<int64_t> value_{0};
};

// A histogram without labels over fixed upper bounds (in the metric's unit, ascending).
class metric_histogram {
  public:
    explicit metric_histogram(std::vector<double> bounds);
    void observe(double value);

  private:
    friend class metrics_registry;
    std::vector<double> bounds_;
    std::unique_ptr<std::atomic<uint64_t>[]> buckets_; // one per bound, then +Inf; not cumulative
    std::atomic<uint64_t> count_{0};
    std::atomic<uint64_t> sum_micro_{0}; // the sum in millionths, so that it stays an integer
};

class metrics_registry {
  public:
    metrics_registry();
    ~metrics_registry();
    metrics_registry(const metrics_registry &) = delete;
    metrics_registry &operator=(const metrics_registry &) = delete;

    // Each returns the family, owned by the registry and valid as long as it is; name is the
    // full name (a counter's ends in _total), help one line of text.
    metric_counter *add_counter(const std::string &name, const std::string &help,
                                std::vector<std::string> label_names);
    metric_gauge *add_gauge(const std::string &name, const std::string &help);
    // A gauge whose value read() gives at each scrape (for example the busy store connections).
    void add_gauge_function(const std::string &name, const std::string &help,
                            std::function<double()> read);
    // A counter family whose counts another part keeps (the transport, say): each reading
    // gives one label combination's count at each scrape.
    struct counter_reading {
        std::vector<std::string> label_values;
        std::function<double()> read;
    };
    void add_counter_function(const std::string &name, const std::string &help,
                              std::vector<std::string> label_names,
                              std::vector<counter_reading> readings);
    metric_histogram *add_histogram(const std::string &name, const std::string &help,
                                    std::vector<double> bounds);
    // The process's resident memory, CPU seconds, open and most descriptors, and start time.
    void add_process_metrics();

    // The whole exposition, families in the order they were added.
    std::string render() const;

  private:
    struct family;
    std::vector<std::unique_ptr<family>> families_;
};

// The content type of render()'s text.
constexpr const char *metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

// The process's figures from /proc/self: false when they cannot be read.
struct process_figures {
    double cpu_seconds;
    double resident_bytes;
    double virtual_bytes;
    double open_fds;
    double max_fds;
    double start_time_seconds; // since the epoch
};
bool read_process_figures(process_figures *out);

#endif
