// What one client network may hand to the store: a token bucket per network (the /24 or /64
// of client_networks.h), so that one network cannot fill the disk with rows and log lines
// however many connections it holds, and the log lines that a network's requests bring,
// coalesced to one a minute. Both tables are bounded, whatever the number of networks.
#ifndef KV_TOOLS_STORE_RATE_LIMIT_H
#define KV_TOOLS_STORE_RATE_LIMIT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client_networks.h"

struct store_rate_settings {
    int per_minute = 60;            // tokens a minute each network gets back
    int burst = 120;                // tokens a network holds at most (and starts with)
    std::vector<ip_network> exempt; // never limited
};

// Thread-safe token buckets, one per client network. A network whose bucket is full is the
// same as one never seen, so such buckets are forgotten first when the table is full; past
// that, the ones touched longest ago (which then start full again).
class store_rate_limit {
  public:
    using clock_type = std::chrono::steady_clock;
    static constexpr size_t default_max_networks = 16384; // about 1 MB of buckets

    explicit store_rate_limit(store_rate_settings settings,
                              size_t max_networks = default_max_networks);

    // Takes one token for a request from address at now: true when it may be stored; false
    // when its network's bucket is empty, with *retry_after_seconds (at least 1) set to when
    // the next token comes.
    bool take(const ip_address &address, clock_type::time_point now, int *retry_after_seconds);
    // Networks held now (for tests of the bound).
    size_t networks() const;

  private:
    struct network_id {
        uint64_t bits = 0; // the network's leading 24 or 64 bits
        bool v6 = false;
        bool operator==(const network_id &other) const {
            return bits == other.bits && v6 == other.v6;
        }
    };
    struct network_hash {
        size_t operator()(const network_id &id) const {
            return std::hash<uint64_t>()(id.bits) ^ (id.v6 ? 0x9E3779B97F4A7C15ULL : 0);
        }
    };
    struct bucket {
        double tokens = 0;
        clock_type::time_point touched;
    };

    double refilled(const bucket &b, clock_type::time_point now) const;
    void make_room(clock_type::time_point now);

    store_rate_settings settings_;
    double per_second_;
    size_t max_networks_;
    mutable std::mutex lock_;
    std::unordered_map<network_id, bucket, network_hash> buckets_;
};

// Log lines of one kind (a malformed request, a request over its network's rate) coalesced
// per network: the first of a minute is written in full, the rest are counted, and once the
// minute has ended one line gives their count. Thread-safe.
class coalesced_log {
  public:
    using clock_type = std::chrono::steady_clock;
    static constexpr size_t default_max_networks = 16384;

    explicit coalesced_log(size_t max_networks = default_max_networks)
        : max_networks_(max_networks) {}

    // A line for network at now: true when it is to be written in full now, false when it is
    // counted instead. With the table full, a new network's lines are all written.
    bool note(const std::string &network, clock_type::time_point now);
    // The networks whose minute has ended (every one when all is true) with the lines counted
    // in it, which then start a new minute; networks with none are forgotten.
    std::vector<std::pair<std::string, uint64_t>> take_counts(clock_type::time_point now, bool all);

  private:
    struct window {
        clock_type::time_point start;
        uint64_t counted = 0;
    };
    size_t max_networks_;
    std::mutex lock_;
    std::unordered_map<std::string, window> windows_;
};

#endif
