/*
 * Tracks every TLS connection from the start of its handshake until its SSL is freed, in one map
 * keyed by SSL pointer that a single mutex guards. on_info admits or refuses each new connection
 * by the total and per-address counts, and on_free drops it again. watch shuts down any idle
 * socket past its deadline every 100 ms, and connection_busy and connection_idle suspend and
 * restart that deadline. connection_queue gives each accepted connection a detached thread, capped
 * at a margin above the total. start_connection_guard must run first, since ex_index stays -1
 * until it does.
 */
#include "connection_guard.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

// busy suspends the deadline while a reply is being made, and ended keeps watch from shutting down
// the same socket again on each later pass.
struct connection_entry {
    int fd;
    std::string address;
    clock_type::time_point deadline;
    bool busy;
    bool ended; // shut down by the guard
};

struct guard_state {
    std::mutex lock;
    std::condition_variable threads_changed;
    connection_limits limits;
    int ex_index = -1;
    // Counts per peer address text; an entry is erased when its count reaches zero, so the map
    // holds only addresses with open connections.
    std::map<std::string, int> per_address;
    std::map<const SSL *, connection_entry> open;
    bool stopping = false;
    clock_type::time_point stop_deadline;
    int threads = 0;
    // Starts true, so connection_threads_ended reports true until a queue shutdown has timed out.
    bool threads_ended = true;
};

guard_state guard;

// The SSL's mark: a connection the guard knows (and forgets when it is freed), or one refused
// at its start (nothing to forget).
char known_marker;
// Only the markers' addresses matter: on_free acts only on &known_marker, so a refused SSL is
// never looked up in open.
char refused_marker;

// Returns "" when getpeername fails or the family is neither IPv4 nor IPv6, so all such
// connections share one per-address count under "".
std::string peer_address(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    char text[INET6_ADDRSTRLEN] = "";
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0) {
        if (peer.ss_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&peer)->sin_addr, text,
                      sizeof text);
        } else if (peer.ss_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_addr, text,
                      sizeof text);
        }
    }
    return text;
}

void on_info(const SSL *ssl, int where, int /*ret*/) {
    // Because the mark is set on admission and on refusal, a renegotiation neither counts a
    // connection twice nor gives a refused one a second chance.
    if ((where & SSL_CB_HANDSHAKE_START) == 0 || SSL_get_ex_data(ssl, guard.ex_index) != nullptr) {
        return; // not a start, or a later handshake on a connection known already
    }
    const int fd = SSL_get_fd(ssl);
    const std::string address = peer_address(fd);
    auto *mutable_ssl = const_cast<SSL *>(ssl);
    const std::lock_guard<std::mutex> hold(guard.lock);
    // operator[] inserts a zero count for a new address, which the refusal branch erases again so
    // refused addresses leave no entries.
    int &from_address = guard.per_address[address];
    // With the defaults, the 513th open connection is refused, and so is the 33rd from one
    // address; new handshakes are refused once stopping is set.
    if (guard.stopping || static_cast<int>(guard.open.size()) >= guard.limits.total ||
        from_address >= guard.limits.per_address) {
        if (from_address == 0) {
            guard.per_address.erase(address);
        }
        SSL_set_ex_data(mutable_ssl, guard.ex_index, &refused_marker);
        // Only shutdown, not close: httplib still owns and closes the socket, and its blocked read
        // fails at once.
        shutdown(fd, SHUT_RDWR);
        return;
    }
    ++from_address;
    guard.open[ssl] = connection_entry{
        fd, address, clock_type::now() + std::chrono::seconds(guard.limits.request_seconds), false,
        false};
    SSL_set_ex_data(mutable_ssl, guard.ex_index, &known_marker);
}

// OpenSSL calls this as it frees an SSL (parent), before httplib closes the socket. (The
// signature is OpenSSL's CRYPTO_EX_free.)
// cppcheck-suppress constParameter
void on_free(void *parent, void *ptr, CRYPTO_EX_DATA * /*ad*/, int /*idx*/, long /*argl*/,
             void * /*argp*/) {
    if (ptr != &known_marker) {
        return;
    }
    const std::lock_guard<std::mutex> hold(guard.lock);
    const auto entry = guard.open.find(static_cast<const SSL *>(parent));
    if (entry == guard.open.end()) {
        return;
    }
    const connection_entry &known = entry->second;
    const auto count = guard.per_address.find(known.address);
    // The `<= 0` test drops the entry even if the count was already off, so it never goes below
    // zero and stays in the map.
    if (count != guard.per_address.end() && --count->second <= 0) {
        guard.per_address.erase(count);
    }
    guard.open.erase(entry);
}

// Runs for the life of the process and never erases entries, which only on_free does. A deadline
// can be overshot by up to one 100 ms sleep. Once stop_deadline passes, every idle connection is
// cut, even one whose own deadline is later.
void watch() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto now = clock_type::now();
        const std::lock_guard<std::mutex> hold(guard.lock);
        for (auto &open : guard.open) {
            connection_entry &entry = open.second;
            const bool late =
                now >= entry.deadline || (guard.stopping && now >= guard.stop_deadline);
            if (!entry.busy && !entry.ended && late) {
                entry.ended = true;
                shutdown(entry.fd, SHUT_RDWR);
            }
        }
    }
}

// Called with guard.lock held.
connection_entry *entry_of(const SSL *ssl) {
    const auto found = guard.open.find(ssl);
    return found != guard.open.end() ? &found->second : nullptr;
}

// A thread for each connection; see the header.
struct connection_queue : httplib::TaskQueue {
    explicit connection_queue(int wait_seconds) : wait_seconds(wait_seconds) {}

    void enqueue(std::function<void()> fn) override {
        std::unique_lock<std::mutex> hold(guard.lock);
        // With total 512 the cap is 512 + 128 + 8 = 648 threads; the wait blocks httplib's
        // accepting caller until one ends.
        const int most = guard.limits.total + guard.limits.total / 4 + 8;
        guard.threads_changed.wait(hold, [&] { return guard.threads < most; });
        ++guard.threads;
        // Unlocked before the thread starts, so the new thread can take the lock when fn ends
        // without waiting on this caller.
        hold.unlock();
        std::thread([fn = std::move(fn)] {
            fn();
            const std::lock_guard<std::mutex> done(guard.lock);
            --guard.threads;
            // notify_all wakes both an enqueue waiting for room and a shutdown waiting for zero
            // threads.
            guard.threads_changed.notify_all();
        }).detach();
    }

    void shutdown() override {
        std::unique_lock<std::mutex> hold(guard.lock);
        // wait_for returns the predicate's result, so threads_ended is false only when threads
        // were still running at the timeout.
        guard.threads_ended = guard.threads_changed.wait_for(
            hold, std::chrono::seconds(wait_seconds), [] { return guard.threads == 0; });
    }

    int wait_seconds;
};

} // namespace

bool start_connection_guard(SSL_CTX *ctx, const connection_limits &limits) {
    guard.limits = limits;
    // The index must exist before the info callback is installed, as on_info reads it. On failure,
    // neither the callback nor watch is started.
    guard.ex_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, on_free);
    if (guard.ex_index < 0) {
        return false;
    }
    SSL_CTX_set_info_callback(ctx, on_info);
    std::thread(watch).detach();
    return true;
}

void connection_busy(const SSL *ssl) {
    const std::lock_guard<std::mutex> hold(guard.lock);
    if (connection_entry *entry = entry_of(ssl)) {
        entry->busy = true;
    }
}

void connection_idle(const SSL *ssl) {
    const std::lock_guard<std::mutex> hold(guard.lock);
    if (connection_entry *entry = entry_of(ssl)) {
        entry->busy = false;
        // The new deadline covers the idle time before the next request as well as its arrival,
        // e.g. 10 s from the moment the reply was written.
        entry->deadline = clock_type::now() + std::chrono::seconds(guard.limits.request_seconds);
    }
}

void stop_connections(int grace_seconds) {
    const std::lock_guard<std::mutex> hold(guard.lock);
    guard.stopping = true;
    guard.stop_deadline = clock_type::now() + std::chrono::seconds(grace_seconds);
}

httplib::TaskQueue *new_connection_queue(int wait_seconds) {
    return new connection_queue(wait_seconds);
}

bool connection_threads_ended() {
    const std::lock_guard<std::mutex> hold(guard.lock);
    return guard.threads_ended;
}

int open_connections() {
    const std::lock_guard<std::mutex> hold(guard.lock);
    return static_cast<int>(guard.open.size());
}
