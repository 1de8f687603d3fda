// The registration routes: POST /dr.php judges the form, hands it to the store queue, and
// answers with the verdict once its row is committed; GET /healthz says whether the store
// answers. Storing runs on store threads of its own, never on the listener's I/O threads:
// PostgreSQL on one thread per connection (--workers of them), SQLite on one writer whose
// every transaction takes all the requests queued by then (one sync for the group). Before a
// request is queued its client network's store rate is checked (store_rate_limit.h); the log
// lines of malformed and rate-limited requests are coalesced, one a minute for each network.
#ifndef KV_TOOLS_REGISTRATION_SERVICE_H
#define KV_TOOLS_REGISTRATION_SERVICE_H

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http_listener.h"
#include "registration_store.h"
#include "store_rate_limit.h"

// Where a stored registration came from: POST /dr.php, or an offline request file (--import,
// the console's intake page).
enum class registration_source { online, offline };
const char *registration_source_name(registration_source source); // "online", "offline"

// What the service tells whoever counts its registrations (the metrics), as values; each
// member may be empty.
struct registration_observer {
    // A registration whose rows were committed, answered (online) with its verdict.
    std::function<void(int verdict, registration_source source)> stored;
    // An online request answered 503, without a verdict: the store failed or was late.
    std::function<void()> not_stored;
    // An online request answered 429, its network over the store rate (nothing stored).
    std::function<void()> rate_limited;
    // An online request's time from read whole to its answer, in seconds, whatever the answer.
    std::function<void(double seconds)> answered;
};

struct registration_settings {
    const char *target = store_default_target; // SQLite file or libpq URI
    int workers = 4;                           // PostgreSQL store threads and connections
    // From the moment a request is queued: one still queued then, or whose store call returns
    // later, is answered 503 (no verdict; the program keeps its status and asks again).
    std::chrono::seconds store_timeout{store_default_timeout};
    bool no_store = false; // judge and answer, store nothing (for measuring the store's cost)
    // What one client network may store: beyond its bucket a request is answered 429 with
    // Retry-After and a body that is no verdict (the program keeps the one it had), and is
    // neither stored nor logged one by one. Malformed requests count like any other. Not
    // applied with no_store, which stores nothing.
    store_rate_settings rate;
    registration_observer observer; // called on the store threads and the listener's
};

struct registration_service_state;

class registration_service {
  public:
    explicit registration_service(const registration_settings &settings);
    // Opens the store for starting (schema, trial write) and starts the store threads and the
    // health check; false with the reason in *error. Before the listener starts accepting.
    bool start(std::string *error);
    ~registration_service(); // stop(), then closes the stores
    registration_service(const registration_service &) = delete;
    registration_service &operator=(const registration_service &) = delete;

    // Store connections in a store call now (for the metrics).
    int busy_store_connections() const;
    // The routes for a listener; they hold on to this service's state.
    std::vector<http_route> routes();
    // Ends the store threads once their current call returns; requests still queued are
    // answered 503. Idempotent.
    void stop();

  private:
    std::shared_ptr<registration_service_state> state_;
};

#endif
