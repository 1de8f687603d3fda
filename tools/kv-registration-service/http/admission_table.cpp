/*
 * Keeps the admission rules over three linked structures: entries_ maps each connection id to its
 * network, stage and last progress; networks_ holds each network's count and its evictable
 * connections in rank order; and by_count_ orders networks by count so the fullest is read from
 * the end. admit, progress and release take lock_, and the private helpers run only under it.
 * count_change is the one place counts move, keeping networks_ and by_count_ in step. Log lines
 * are built here and returned to the caller, at most once a minute per network key or for the
 * total.
 */
#include "admission_table.h"

#include <algorithm>

namespace {

constexpr auto log_interval = std::chrono::minutes(1);
// Networks named in the total's log line.
constexpr int logged_top_networks = 3;

} // namespace

// With a total of 8192 the reserve is 8192 / 16 = 512; a total below 32 still reserves 1.
int default_reserve(int total) {
    return std::max(1, total / reserve_share_of_total);
}

admission_table::admission_table(cap_limits limits) : limits_(std::move(limits)) {}

// Waiting connections rank 0 and all others 1, so waiting ones go first, then the oldest progress,
// with the id breaking ties.
admission_table::rank admission_table::rank_of(uint64_t id, const entry &e) {
    return {e.stage == stage_waiting ? 0 : 1, e.progress, id};
}

// The old (count, id) pair must leave by_count_ before the count changes, since the set is keyed
// on it; a network at zero is dropped.
void admission_table::count_change(const network_id &id, int delta) {
    network &n = networks_[id];
    by_count_.erase({n.count, id});
    n.count += delta;
    if (n.count > 0) {
        by_count_.insert({n.count, id});
    } else {
        networks_.erase(id);
    }
}

// An unknown id is ignored, so the listener's release of a connection already evicted by admit
// does nothing.
void admission_table::remove(uint64_t id) {
    const auto found = entries_.find(id);
    if (found == entries_.end()) {
        return;
    }
    const entry &e = found->second;
    // The rank comes from the entry's current stage and progress, as progress() inserted it; a
    // busy entry is absent and the erase finds nothing.
    networks_[e.network].evictable.erase(rank_of(id, e));
    --open_;
    if (e.network.first) {
        --reserved_open_;
    }
    count_change(e.network, -1);
    entries_.erase(found);
}

// A reserved newcomer within the reserve always finds room (ordinary connections never fill
// it), so here every class is held to the same rule.
uint64_t admission_table::choose_victim(int newcomer_count) const {
    // Reserved connections may go only while their class holds more than the reserve.
    const bool reserved_may_go = reserved_open_ > limits_.reserve;
    for (auto it = by_count_.rbegin(); it != by_count_.rend(); ++it) {
        // Example: a newcomer whose network holds 2 needs a network holding more than 3; the walk
        // runs largest first, so the first count of 3 or less ends it.
        if (it->first <= newcomer_count + 1) {
            break; // no network holds more than the newcomer's will
        }
        if (it->second.first && !reserved_may_go) {
            continue;
        }
        const network &n = networks_.at(it->second);
        // A network whose connections are all busy has an empty set and is passed over.
        if (!n.evictable.empty()) {
            return std::get<2>(*n.evictable.begin());
        }
    }
    return 0;
}

std::string admission_table::total_log_line(time_point now) {
    // The first call always builds a line; later ones wait a minute while the refusal and eviction
    // counts accumulate.
    if (total_ever_logged_ && now - total_logged_ < log_interval) {
        return "";
    }
    std::string line = "connections at the total (" + std::to_string(limits_.total) +
                       "): " + std::to_string(refused_since_log_) + " refused, " +
                       std::to_string(evicted_since_log_) + " evicted";
    line += total_ever_logged_ ? " in the last minute" : "";
    line += "; most held by";
    int named = 0;
    // Names up to three networks, largest count first, each with its count in parentheses.
    for (auto it = by_count_.rbegin(); it != by_count_.rend() && named < logged_top_networks;
         ++it, ++named) {
        line +=
            (named == 0 ? " " : ", ") + it->second.second + " (" + std::to_string(it->first) + ")";
    }
    total_ever_logged_ = true;
    total_logged_ = now;
    refused_since_log_ = 0;
    evicted_since_log_ = 0;
    return line;
}

admission_decision admission_table::admit(const ip_address &address, bool balancer_own,
                                          time_point now) {
    admission_decision decision;
    // The reserved flag is part of the network id, so one network key counts separately for
    // reserved and ordinary connections.
    const bool reserved = balancer_own || any_network_contains(limits_.exempt, address);
    const network_id id{reserved, client_network_key(address)};
    const std::lock_guard<std::mutex> hold(lock_);
    const auto held = networks_.find(id);
    const int count = held == networks_.end() ? 0 : held->second.count;
    if (!reserved && count >= limits_.per_network) {
        decision.verdict = refused_over_network;
        auto &last = network_logged_[id.second];
        if (last == time_point{} || now - last >= log_interval) {
            last = now;
            decision.log_line = "network " + id.second + " reached its connection cap (" +
                                std::to_string(limits_.per_network) + ")";
        }
        // Networks that stopped hitting their cap are forgotten, so the map stays small.
        if (network_logged_.size() > 4096) {
            for (auto it = network_logged_.begin(); it != network_logged_.end();) {
                it = now - it->second >= log_interval ? network_logged_.erase(it) : ++it;
            }
        }
        return decision;
    }
    // Example: with total 100 and reserve 6, an ordinary newcomer finds no room once 94 ordinary
    // connections are open; a reserved one only at 100.
    const bool full = open_ >= limits_.total ||
                      (!reserved && open_ - reserved_open_ >= limits_.total - limits_.reserve);
    if (full) {
        const uint64_t victim = choose_victim(count);
        // Ids start at 1, so 0 never names a connection.
        if (victim == 0) {
            ++refused_since_log_;
            decision.verdict = refused_over_total;
            decision.log_line = total_log_line(now);
            return decision;
        }
        // The victim leaves before the newcomer is counted, so open_ does not pass the total.
        remove(victim);
        ++evicted_since_log_;
        decision.evicted = victim;
    }
    decision.verdict = admitted;
    decision.id = next_id_++;
    entry &e = entries_[decision.id];
    e.network = id;
    e.progress = now;
    ++open_;
    if (reserved) {
        ++reserved_open_;
    }
    count_change(id, +1);
    networks_[id].evictable.insert(rank_of(decision.id, e));
    // The total's line is offered only when the table was full, here after an eviction.
    if (full) {
        decision.log_line = total_log_line(now);
    }
    return decision;
}

void admission_table::progress(uint64_t id, connection_stage stage, time_point now) {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) {
        return;
    }
    entry &e = found->second;
    network &n = networks_[e.network];
    // The entry must leave the set under its old rank before its stage and progress change, or the
    // stale tuple would stay behind.
    n.evictable.erase(rank_of(id, e));
    e.stage = stage;
    e.progress = now;
    // Keeping busy connections out of the set is what keeps choose_victim from ever naming them.
    if (stage != stage_busy) {
        n.evictable.insert(rank_of(id, e));
    }
}

void admission_table::release(uint64_t id) {
    const std::lock_guard<std::mutex> hold(lock_);
    remove(id);
}

int admission_table::open() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return open_;
}

double admission_table::pressure() const {
    const std::lock_guard<std::mutex> hold(lock_);
    // Example: with total 100 the quarter is 25, so 80 open gives (80 - 75) / 25 = 0.2; 75 or
    // fewer gives 0, and 100 or more gives 1.
    const double quarter = limits_.total / 4.0;
    const double above = open_ - (limits_.total - quarter);
    return quarter <= 0 ? 0.0 : std::clamp(above / quarter, 0.0, 1.0);
}

std::chrono::milliseconds shrunk_deadline(std::chrono::milliseconds normal,
                                          std::chrono::milliseconds bound, double pressure) {
    if (normal <= bound) {
        return normal;
    }
    const double p = std::clamp(pressure, 0.0, 1.0);
    // Example: normal 30000 ms, bound 5000 ms, pressure 0.2: the cut is 5000, giving 25000 ms; the
    // cast truncates toward zero.
    const auto cut = std::chrono::milliseconds(
        static_cast<long long>(static_cast<double>((normal - bound).count()) * p));
    return normal - cut;
}
