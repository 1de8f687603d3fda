#include "registration_service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>

#include "enrol/registration_verdict.h"
#include "registration_form.h"
#include "registration_store.h"
#include "store_health.h"
#include "utc_dates.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr char rate_limited_text[] = KV_RATE_LIMITED_REPLY;
static_assert(rate_limited_text[0] != '1' && rate_limited_text[0] != '-',
              "a 429's body must not read as a verdict");

class request_lines;

// One request waiting to be stored.
struct store_job {
    registration_judgement judgement{};
    time_t received = 0;
    std::string client;
    std::string network; // the client's network, as the caps and the store rate count it
    clock_type::time_point deadline;
    clock_type::time_point start; // when the request had been read whole
    const registration_observer *observer = nullptr;
    request_lines *lines = nullptr;
    reply_callback reply;
};

// One log line a request on standard error: time, client, verdict and reason; no e-mail
// address and nothing of the records. A request that got no verdict says why.
void log_request(time_t when, const std::string &client, int verdict, const char *reason,
                 const std::string &store_error) {
    char stamp[utc_stamp_chars + 1];
    format_utc_stamp(when, stamp);
    if (verdict == 0) {
        fprintf(stderr, "%s %s verdict none (storage failed: %s)\n", stamp, client.c_str(),
                store_error.c_str());
        return;
    }
    fprintf(stderr, "%s %s verdict %s%s%s\n", stamp, client.c_str(), verdict_text(verdict),
            reason != nullptr ? ": " : "", reason != nullptr ? reason : "");
}

http_response rate_limited_reply(int retry_after_seconds) {
    http_response response;
    response.status = 429;
    response.fields.emplace_back("content-type", "text/plain");
    response.fields.emplace_back("retry-after", std::to_string(retry_after_seconds));
    response.body = rate_limited_text + std::to_string(retry_after_seconds) + " s\n";
    return response;
}

http_response verdict_reply(int verdict) {
    http_response response;
    if (verdict == 0) {
        response.status = 503; // no verdict at all: the program keeps the status it had
        return response;
    }
    response.fields.emplace_back("content-type", "text/plain");
    response.body = verdict_text(verdict);
    return response;
}

// The log lines that a network's requests bring, one full line a minute for each network of
// malformed requests and of requests over the store rate, the rest counted (write_counts).
class request_lines {
  public:
    // The line of a job answered with verdict; a malformed one only if its network's minute
    // has none yet.
    void answered(const store_job &job, int verdict, const std::string &why) {
        if (verdict != KV_VERDICT_MALFORMED ||
            malformed_lines_.note(job.network, clock_type::now())) {
            log_request(job.received, job.client, verdict, job.judgement.reason, why);
        }
    }

    // The line of a job refused 429 by its network's store rate, once a minute a network.
    void rate_limited(const store_job &job, const store_rate_settings &rate,
                      clock_type::time_point now) {
        if (!rate_limited_lines_.note(job.network, now)) {
            return;
        }
        char stamp[utc_stamp_chars + 1];
        format_utc_stamp(job.received, stamp);
        fprintf(stderr,
                "%s %s refused 429: network %s is over its store rate (%d a minute, burst %d)\n",
                stamp, job.client.c_str(), job.network.c_str(), rate.per_minute, rate.burst);
    }

    // The counts of the lines held back, one line for each network whose minute has ended
    // (every network when all is true, at the stop).
    void write_counts(bool all) {
        const auto now = clock_type::now();
        char stamp[utc_stamp_chars + 1];
        format_utc_stamp(time(nullptr), stamp);
        for (const auto &[network, count] : malformed_lines_.take_counts(now, all)) {
            fprintf(stderr,
                    "%s network %s: %llu more requests with verdict -1 (logged once a minute)\n",
                    stamp, network.c_str(), static_cast<unsigned long long>(count));
        }
        for (const auto &[network, count] : rate_limited_lines_.take_counts(now, all)) {
            fprintf(stderr,
                    "%s network %s: %llu more requests refused 429 over the store rate (logged"
                    " once a minute)\n",
                    stamp, network.c_str(), static_cast<unsigned long long>(count));
        }
    }

  private:
    coalesced_log malformed_lines_;
    coalesced_log rate_limited_lines_;
};

// Tells the observer how long the job took to its answer.
void observe_answered(const store_job &job) {
    const registration_observer &o = *job.observer;
    if (o.answered) {
        const std::chrono::duration<double> took = clock_type::now() - job.start;
        o.answered(took.count());
    }
}

// Tells the observer of a request answered with verdict (0: none, a 503), whose rows were
// committed when stored.
void observe(const store_job &job, int verdict, bool stored) {
    const registration_observer &o = *job.observer;
    observe_answered(job);
    if (verdict == 0 && o.not_stored) {
        o.not_stored();
    } else if (verdict != 0 && stored && o.stored) {
        o.stored(verdict, registration_source::online);
    }
}

// Answers a job whose store call returned verdict (0: not stored, the reason in error).
void answer(store_job &job, int verdict, const std::string &error, std::chrono::seconds timeout) {
    std::string why = error;
    if (verdict != 0 && clock_type::now() > job.deadline) {
        verdict = 0;
        why = "stored, but after the store timeout of " + std::to_string(timeout.count()) + " s";
    }
    job.lines->answered(job, verdict, why);
    observe(job, verdict, true);
    job.reply(verdict_reply(verdict));
}

// The requests waiting to be stored and the store threads that write them: PostgreSQL's one
// request at a time on a connection each, SQLite's one writer taking every request queued by
// then into one transaction.
class store_queue {
  public:
    explicit store_queue(const registration_settings &settings) : settings_(settings) {}
    ~store_queue() {
        stop();
        for (registration_store *store : stores_) {
            close_registration_store(store);
        }
    }
    store_queue(const store_queue &) = delete;
    store_queue &operator=(const store_queue &) = delete;

    // Starts the writers on first, the store opened for starting; health hears of each write.
    void start(registration_store *first, store_health *health) {
        health_ = health;
        grouped_ = store_is_shared(first);
        const size_t threads = grouped_ ? 1 : static_cast<size_t>(std::max(1, settings_.workers));
        stores_.assign(threads, nullptr);
        stores_[0] = first;
        for (size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this, i] {
                if (grouped_) {
                    run_in_groups();
                } else {
                    run_one_by_one(i);
                }
            });
        }
    }

    // Queues job, or answers it 503 when stopping.
    void submit(store_job job) {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            if (!stopping_) {
                jobs_.push_back(std::move(job));
                queued_.notify_one();
                return;
            }
        }
        answer(job, 0, "the service is stopping", settings_.store_timeout);
    }

    int busy() const {
        return busy_.load();
    }

    // Ends the writers once their current call returns; jobs still queued are answered 503.
    void stop() {
        std::deque<store_job> left;
        {
            const std::lock_guard<std::mutex> hold(lock_);
            if (stopping_) {
                return;
            }
            stopping_ = true;
            left.swap(jobs_);
            queued_.notify_all();
        }
        for (store_job &job : left) {
            answer(job, 0, "the service is stopping", settings_.store_timeout);
        }
        for (std::thread &t : threads_) {
            t.join();
        }
        threads_.clear();
    }

  private:
    // Waits for work; false when stopping.
    bool take(std::deque<store_job> *out, bool all) {
        std::unique_lock<std::mutex> hold(lock_);
        queued_.wait(hold, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) {
            return false;
        }
        if (all) {
            out->swap(jobs_);
        } else {
            out->push_back(std::move(jobs_.front()));
            jobs_.pop_front();
        }
        return true;
    }

    // Jobs already past their deadline are answered without being stored; the rest stay.
    void answer_expired(std::deque<store_job> *batch) const {
        const auto now = clock_type::now();
        std::deque<store_job> live;
        for (store_job &job : *batch) {
            if (now >= job.deadline) {
                answer(job, 0,
                       "not stored within the store timeout of " +
                           std::to_string(settings_.store_timeout.count()) + " s",
                       settings_.store_timeout);
            } else {
                live.push_back(std::move(job));
            }
        }
        batch->swap(live);
    }

    // A PostgreSQL store thread: one connection, one request at a time.
    void run_one_by_one(size_t index) {
        std::deque<store_job> batch;
        while (take(&batch, false)) {
            answer_expired(&batch);
            for (store_job &job : batch) {
                std::string error;
                registration_store *&store = stores_[index];
                if (store == nullptr) {
                    store = open_registration_store(settings_.target, store_for_serving, &error,
                                                    settings_.store_timeout);
                }
                if (store == nullptr) {
                    answer(job, 0, error, settings_.store_timeout);
                    continue;
                }
                ++busy_;
                const store_result stored = store_registration(store, job.judgement, job.received,
                                                               job.client.c_str(), job.deadline);
                --busy_;
                store_health_note_write(health_, stored);
                answer(job, stored.outcome == store_committed ? stored.verdict : 0, stored.error,
                       settings_.store_timeout);
            }
            batch.clear();
        }
    }

    // The SQLite writer: hands the store every queued request at once, which it writes in one
    // transaction (store_sqlite.cpp's group commit, SQLite's one grouping).
    void run_in_groups() {
        std::deque<store_job> batch;
        while (take(&batch, true)) {
            answer_expired(&batch);
            std::vector<store_request> requests;
            requests.reserve(batch.size());
            std::transform(batch.begin(), batch.end(), std::back_inserter(requests),
                           [](const store_job &job) {
                               return store_request{&job.judgement, job.received,
                                                    job.client.c_str(), job.deadline};
                           });
            std::vector<store_result> results(requests.size());
            if (!requests.empty()) {
                ++busy_;
                store_registrations(stores_[0], requests.data(), requests.size(), results.data());
                --busy_;
            }
            for (size_t i = 0; i < batch.size(); ++i) {
                const store_result &r = results[i];
                store_health_note_write(health_, r);
                answer(batch[i], r.outcome == store_committed ? r.verdict : 0, r.error,
                       settings_.store_timeout);
            }
            batch.clear();
        }
    }

    const registration_settings &settings_;
    store_health *health_ = nullptr;
    bool grouped_ = false; // SQLite: one writer takes every queued request

    std::mutex lock_;
    std::condition_variable queued_;
    std::deque<store_job> jobs_;
    bool stopping_ = false;
    std::vector<registration_store *> stores_; // one per writer (null: open when needed)
    std::vector<std::thread> threads_;
    std::atomic<int> busy_{0}; // writers in a store call
};

// GET /healthz on a thread of its own, never an I/O thread: the checks asked for meanwhile
// share one answer, store_health's judgement (the last write, or a trial write of its own).
class health_responder {
  public:
    // lines: whose held-back counts it writes, within a second of their minute's end.
    health_responder(const registration_settings &settings, request_lines *lines)
        : settings_(settings), lines_(lines) {}
    ~health_responder() {
        stop();
        store_health_free(health_);
    }
    health_responder(const health_responder &) = delete;
    health_responder &operator=(const health_responder &) = delete;

    // health: the store's probe (null with no_store), owned from here on.
    void start(store_health *health) {
        health_ = health;
        thread_ = std::thread([this] { run(); });
    }
    store_health *health() const {
        return health_;
    }

    void ask(reply_callback reply) {
        const std::lock_guard<std::mutex> hold(lock_);
        if (!stopping_) {
            waiting_.push_back(std::move(reply));
            asked_.notify_one();
        }
    }

    // Ends the thread; checks still waiting are dropped unanswered (the listener answers
    // them 503).
    void stop() {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
            asked_.notify_all();
        }
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    // The reason goes to the log only, since the store's text names hosts and ports.
    http_response answer() {
        http_response response;
        response.fields.emplace_back("content-type", "text/plain");
        std::string reason;
        const bool ok = settings_.no_store || store_health_check(health_, &reason);
        if (!reason.empty()) {
            char stamp[utc_stamp_chars + 1];
            format_utc_stamp(time(nullptr), stamp);
            fprintf(stderr, "%s health check: store unavailable: %s\n", stamp, reason.c_str());
        }
        response.status = ok ? 200 : 503;
        response.body = ok ? "ok\n" : "store unavailable\n";
        return response;
    }

    void run() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            asked_.wait_for(hold, std::chrono::seconds(1),
                            [&] { return stopping_ || !waiting_.empty(); });
            if (stopping_) {
                break;
            }
            std::vector<reply_callback> waiting;
            waiting.swap(waiting_);
            hold.unlock();
            lines_->write_counts(false);
            if (!waiting.empty()) {
                const http_response response = answer();
                for (const reply_callback &reply : waiting) {
                    reply(response);
                }
            }
            hold.lock();
        }
        std::vector<reply_callback> left;
        left.swap(waiting_);
        hold.unlock();
    }

    const registration_settings &settings_;
    request_lines *lines_;
    store_health *health_ = nullptr;
    std::mutex lock_;
    std::condition_variable asked_;
    std::vector<reply_callback> waiting_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace

// The service's parts, held by its routes too: the settings, the store rate, the coalesced
// log lines, the queue with its writers and the health thread. The queue is destroyed first:
// its writers note their writes in the health thread's probe, and both write lines.
struct registration_service_state {
    explicit registration_service_state(const registration_settings &s)
        : settings(s), rate(settings.rate), health(settings, &lines), queue(settings) {}
    registration_settings settings;
    store_rate_limit rate;
    request_lines lines;
    health_responder health;
    store_queue queue;

    // Whether the job's network may store one more request now; if not, answers it 429.
    bool within_rate(store_job &job) {
        ip_address address;
        if (!parse_ip_address(job.client, &address)) {
            job.network = job.client;
            return true; // not an address the listener gives; nothing to count it in
        }
        job.network = client_network_key(address);
        int retry_after = 0;
        const auto now = clock_type::now();
        if (rate.take(address, now, &retry_after)) {
            return true;
        }
        lines.rate_limited(job, settings.rate, now);
        observe_answered(job);
        if (job.observer->rate_limited) {
            job.observer->rate_limited();
        }
        job.reply(rate_limited_reply(retry_after));
        return false;
    }

    void stop() {
        queue.stop();
        health.stop();
        lines.write_counts(true);
    }
};

const char *registration_source_name(registration_source source) {
    return source == registration_source::online ? "online" : "offline";
}

registration_service::registration_service(const registration_settings &settings)
    : state_(std::make_shared<registration_service_state>(settings)) {}

registration_service::~registration_service() {
    stop();
}

bool registration_service::start(std::string *error) {
    registration_service_state *state = state_.get();
    store_health *health = nullptr;
    if (!state->settings.no_store) {
        const auto timeout = state->settings.store_timeout;
        registration_store *first =
            open_registration_store(state->settings.target, store_for_starting, error, timeout);
        if (first == nullptr) {
            return false;
        }
        health = store_health_new(state->settings.target, timeout);
        state->queue.start(first, health);
    }
    state->health.start(health);
    return true;
}

int registration_service::busy_store_connections() const {
    return state_->queue.busy();
}

void registration_service::stop() {
    state_->stop();
}

std::vector<http_route> registration_service::routes() {
    std::shared_ptr<registration_service_state> state = state_;
    http_route post;
    post.method = "POST";
    post.path = "/dr.php";
    post.answer_async = [state](http_request request, reply_callback reply) {
        store_job job;
        job.start = clock_type::now();
        job.observer = &state->settings.observer;
        job.lines = &state->lines;
        job.received = time(nullptr);
        job.client = std::move(request.client_address);
        job.reply = std::move(reply);
        // Counted before the judging, which a request over its rate is spared.
        if (!state->settings.no_store && !state->within_rate(job)) {
            return;
        }
        if (!judge_registration(request.body, job.received, &job.judgement)) {
            log_request(job.received, job.client, 0, nullptr,
                        "cannot judge the request (out of memory)");
            observe(job, 0, false);
            job.reply(verdict_reply(0));
            return;
        }
        if (state->settings.no_store) {
            log_request(job.received, job.client, job.judgement.verdict, job.judgement.reason, "");
            observe(job, job.judgement.verdict, false);
            job.reply(verdict_reply(job.judgement.verdict));
            return;
        }
        job.deadline = clock_type::now() + state->settings.store_timeout;
        state->queue.submit(std::move(job));
    };
    http_route health;
    health.method = "GET";
    health.path = "/healthz";
    health.answer_async = [state](http_request, reply_callback reply) {
        state->health.ask(std::move(reply));
    };
    return {post, health};
}
