#include "store_rate_limit.h"

#include <algorithm>
#include <cmath>
#include <iterator>

store_rate_limit::store_rate_limit(store_rate_settings settings, size_t max_networks)
    : settings_(std::move(settings)), per_second_(settings_.per_minute / 60.0),
      max_networks_(std::max<size_t>(max_networks, 4)) {}

double store_rate_limit::refilled(const bucket &b, clock_type::time_point now) const {
    const std::chrono::duration<double> idle = now - b.touched;
    return std::min<double>(settings_.burst, b.tokens + std::max(0.0, idle.count()) * per_second_);
}

// Called with the table full: full buckets go first; if that leaves it above three quarters,
// the ones touched longest ago go down to three quarters, so that a sweep comes at most once
// every quarter of the table's new networks.
void store_rate_limit::make_room(clock_type::time_point now) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        it = refilled(it->second, now) >= settings_.burst ? buckets_.erase(it) : std::next(it);
    }
    const size_t keep = max_networks_ / 4 * 3;
    if (buckets_.size() <= keep) {
        return;
    }
    std::vector<clock_type::time_point> touched(buckets_.size());
    std::transform(buckets_.begin(), buckets_.end(), touched.begin(),
                   [](const auto &entry) { return entry.second.touched; });
    // The newest keep stay; those at the boundary time may go a few more than needed.
    const auto cut = touched.end() - static_cast<std::ptrdiff_t>(keep);
    std::nth_element(touched.begin(), cut, touched.end());
    const clock_type::time_point oldest_kept = *cut;
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        it = it->second.touched < oldest_kept ? buckets_.erase(it) : std::next(it);
    }
}

bool store_rate_limit::take(const ip_address &address, clock_type::time_point now,
                            int *retry_after_seconds) {
    if (any_network_contains(settings_.exempt, address)) {
        return true;
    }
    network_id id;
    id.v6 = address.v6;
    const unsigned prefix = client_network_prefix(address);
    for (unsigned bit = 0; bit < prefix; ++bit) {
        const unsigned set = (address.bytes[bit / 8] >> (7 - bit % 8)) & 1U;
        id.bits = (id.bits << 1) | set;
    }
    const std::lock_guard<std::mutex> hold(lock_);
    auto found = buckets_.find(id);
    if (found == buckets_.end()) {
        if (buckets_.size() >= max_networks_) {
            make_room(now);
        }
        found = buckets_.emplace(id, bucket{static_cast<double>(settings_.burst), now}).first;
    }
    bucket &b = found->second;
    b.tokens = refilled(b, now);
    b.touched = now;
    if (b.tokens >= 1) {
        b.tokens -= 1;
        return true;
    }
    // Whole seconds, rounded up; the slack keeps a float's last bit from adding a second.
    const double wait = (1 - b.tokens) / per_second_;
    *retry_after_seconds = std::max(1, static_cast<int>(std::ceil(wait - 1e-6)));
    return false;
}

size_t store_rate_limit::networks() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return buckets_.size();
}

bool coalesced_log::note(const std::string &network, clock_type::time_point now) {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = windows_.find(network);
    if (found == windows_.end()) {
        if (windows_.size() < max_networks_) {
            windows_.emplace(network, window{now, 0});
        }
        return true;
    }
    window &w = found->second;
    if (w.counted == 0 && now - w.start >= std::chrono::minutes(1)) {
        w.start = now; // a quiet minute ended and nobody took its (empty) count yet
        return true;
    }
    ++w.counted;
    return false;
}

std::vector<std::pair<std::string, uint64_t>> coalesced_log::take_counts(clock_type::time_point now,
                                                                         bool all) {
    std::vector<std::pair<std::string, uint64_t>> counts;
    const std::lock_guard<std::mutex> hold(lock_);
    for (auto it = windows_.begin(); it != windows_.end();) {
        window &w = it->second;
        if (!all && now - w.start < std::chrono::minutes(1)) {
            ++it;
        } else if (w.counted == 0) {
            it = windows_.erase(it);
        } else {
            counts.emplace_back(it->first, w.counted);
            w = window{now, 0};
            ++it;
        }
    }
    return counts;
}
