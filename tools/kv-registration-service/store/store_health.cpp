/*
 * Keeps one answer to whether the store takes writes: each request's write outcome is recorded
 * under the lock, and a check answers from it unless it is a failure or older than trial_interval.
 * In that case one caller makes a trial write on the object's own connection, outside the lock,
 * while concurrent checks return the known answer.
 */
#include "store_health.h"

#include <mutex>

namespace {

// Both how long a known success is trusted and the least spacing between trials: a trial failing
// at t allows the next one only from t plus one second.
constexpr std::chrono::seconds trial_interval{1};

} // namespace

struct store_health {
    std::string target;
    std::chrono::milliseconds timeout;
    std::mutex lock; // guards the fields below, never held while writing
    bool ok = true;
    store_deadline learnt{};     // when ok was last set
    store_deadline last_trial{}; // when the last trial write started
    bool trial_running = false;
    // Touched only by the thread that set trial_running, so it needs no lock; it is opened again
    // at later trials while null.
    registration_store *store = nullptr; // the trial writes' own connection
};

store_health *store_health_new(const char *target, std::chrono::milliseconds timeout) {
    auto *health = new store_health;
    health->target = target;
    health->timeout = timeout;
    health->learnt = store_clock::now();
    return health;
}

void store_health_free(store_health *health) {
    if (health != nullptr) {
        close_registration_store(health->store);
        delete health;
    }
}

void store_health_note_write(store_health *health, const store_result &result) {
    const std::lock_guard<std::mutex> hold(health->lock);
    health->ok = result.outcome == store_committed;
    health->learnt = store_clock::now();
}

bool store_health_check(store_health *health, std::string *reason) {
    reason->clear();
    std::unique_lock<std::mutex> hold(health->lock);
    const store_deadline now = store_clock::now();
    const bool fresh = health->ok && now - health->learnt < trial_interval;
    if (fresh || health->trial_running || now - health->last_trial < trial_interval) {
        return health->ok;
    }
    health->trial_running = true;
    health->last_trial = now;
    // Released so that checks and noted writes do not wait the whole timeout behind the trial.
    hold.unlock();

    const store_deadline deadline = now + health->timeout;
    std::string error;
    if (health->store == nullptr) {
        health->store = open_registration_store(health->target.c_str(), store_for_serving, &error,
                                                health->timeout);
    }
    const bool ok = health->store != nullptr && store_trial_write(health->store, deadline, &error);

    hold.lock();
    health->trial_running = false;
    // A write reported while the trial ran is newer news than the trial's start.
    if (health->learnt <= now) {
        health->ok = ok;
        health->learnt = store_clock::now();
    }
    if (!ok) {
        *reason = error;
    }
    return health->ok;
}
