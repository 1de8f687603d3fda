// Which connections the service holds, and which one goes when it is full. No sockets here:
// the listener tells the table of each connection it accepts, of its progress and of its end,
// and closes what the table names.
//
// The rules:
//   - a network (client_network_key) holds at most per_network connections; exempt networks
//     and a trusted balancer's own connections (its health checks) are not held to it;
//   - ordinary connections fill at most total - reserve; the reserve is for the reserved
//     class (connections from exempt networks and a balancer's own), which may fill all of
//     total;
//   - when a newcomer finds no room, the network holding the most connections (of those with
//     one that may go) gives one up, provided it holds more than the newcomer's network will
//     once the newcomer is in (so two networks never trade places back and forth). Reserved
//     connections give way only while their class holds more than the reserve;
//   - within the network that gives one up, a connection still waiting (before its TLS
//     handshake or its first request head) goes first, then one between requests or reading
//     a body; among those, the one longest without progress. A connection whose request a
//     route has, or whose reply is being written, is never taken.
// So a newcomer from a quiet network is admitted unless the networks holding connections are
// more than the total allows one connection each (or every connection is busy).
#ifndef KV_TOOLS_ADMISSION_TABLE_H
#define KV_TOOLS_ADMISSION_TABLE_H

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client_networks.h"

struct cap_limits {
    int total = 8192;
    int per_network = 32;
    int reserve = 0; // of total, for the reserved class (see above); at most total
    std::vector<ip_network> exempt;
};

// The share of the total reserved when exempt networks or trusted balancers are configured.
constexpr int reserve_share_of_total = 16; // total / 16
int default_reserve(int total);

enum admission {
    admitted,
    refused_over_total,   // no room, and no network holds more than the newcomer's
    refused_over_network, // the client's network has its cap open
};

// Where a connection is, as eviction sees it.
enum connection_stage {
    stage_waiting, // before its TLS handshake or its first request head
    stage_between, // between requests, or a request's head read and its body coming
    stage_busy,    // a route has its request, or its reply is being written
};

struct admission_decision {
    admission verdict = refused_over_total;
    uint64_t id = 0;      // the admitted connection's, for progress and release; 0 if refused
    uint64_t evicted = 0; // the connection to close for this one's place; 0 when none
    // Set when a line is due in the log (a network at its cap, or the total's refusals and
    // evictions, each at most once a minute): the line, without a line end.
    std::string log_line;
};

// Thread-safe. Times are the caller's (steady clock), so that tests can set them.
class admission_table {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    explicit admission_table(cap_limits limits);

    // A connection counted under address; balancer_own marks a trusted balancer's own
    // connection (reserved class). An evicted connection is already released from the table
    // (the caller closes it; its release is then a no-op).
    admission_decision admit(const ip_address &address, bool balancer_own, time_point now);
    // A stage change or bytes read. Unknown ids (released, evicted) are ignored.
    void progress(uint64_t id, connection_stage stage, time_point now);
    void release(uint64_t id);

    int open() const;
    // 0 up to 3/4 of the total open, rising to 1 at the total: how far the deadlines shrink.
    double pressure() const;

  private:
    using network_id = std::pair<bool, std::string>; // reserved class, network key
    using rank = std::tuple<int, time_point, uint64_t>;
    struct entry {
        network_id network;
        connection_stage stage = stage_waiting;
        time_point progress{};
    };
    struct network {
        int count = 0;
        std::set<rank> evictable; // stage, last progress, id: the first one goes first
    };

    uint64_t choose_victim(int newcomer_count) const;
    void remove(uint64_t id);
    void count_change(const network_id &id, int delta);
    static rank rank_of(uint64_t id, const entry &e);
    std::string total_log_line(time_point now);

    const cap_limits limits_;
    mutable std::mutex lock_;
    uint64_t next_id_ = 1;
    int open_ = 0;
    int reserved_open_ = 0;
    std::unordered_map<uint64_t, entry> entries_;
    std::map<network_id, network> networks_;
    std::set<std::pair<int, network_id>> by_count_; // (count, network), largest last
    std::map<std::string, time_point> network_logged_;
    time_point total_logged_{};
    bool total_ever_logged_ = false;
    uint64_t refused_since_log_ = 0;
    uint64_t evicted_since_log_ = 0;
};

// The deadline a phase gets under pressure: normal at 0, bound at 1, in between linearly
// (never below bound, never above normal).
std::chrono::milliseconds shrunk_deadline(std::chrono::milliseconds normal,
                                          std::chrono::milliseconds bound, double pressure);

#endif
