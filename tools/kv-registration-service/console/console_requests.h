// The console's request queue and keys: the Requests page, a request's page and its forms,
// the key pages (issue, download, issue again for a machine that moved), and the parts of the
// registration and machine pages that show keys. Every form is a POST that console_route has
// checked for its origin and CSRF token already; each checks the account's role here:
// staff work requests, issuers issue keys, viewers only see.
//
// Keys are bearer secrets: they are shown only on these signed-in pages, and an event or a log
// line names only the key's id. The signing key is held by the desk, never written anywhere.
#ifndef KV_TOOLS_CONSOLE_REQUESTS_H
#define KV_TOOLS_CONSOLE_REQUESTS_H

#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "console_page_kit.h"
#include "console_pages.h"
#include "key_issue.h"
#include "metrics.h"
#include "request_store.h"

// How often at least the console takes new registrations into requests, and how old the
// request counts of the metrics may be.
constexpr time_t request_intake_seconds = 30;

// One console's request work: its signing key, its periodic intake and the cached counts.
struct console_request_desk {
    // Null: this console shows keys but cannot make one (started without --signing-key).
    std::unique_ptr<signing_key> signing;

    console_request_desk() = default;
    console_request_desk(const console_request_desk &) = delete;
    console_request_desk &operator=(const console_request_desk &) = delete;
    // Stops the intake thread, if started.
    ~console_request_desk();

    std::mutex lock; // the members below
    time_t counted_at = 0;
    bool counted = false;
    int64_t open = 0;
    int64_t overdue = 0;
    std::condition_variable wake;
    bool stopping = false;
    std::thread intake;

    // The intake's own writing connection to target (opened when first needed), so that a long
    // intake never holds the console's one writing connection; one intake at a time.
    std::string target;
    std::mutex intake_lock;
    console_db *intake_db = nullptr;
};

// Takes new registrations into requests every request_intake_seconds, on a thread of the
// desk's and its own connection to target (the store's), until stopped. Failures go to the log.
void start_request_intake(console_request_desk *desk, const std::string &target);
// Stops it, waits for it and closes its connection (nothing when it was not started).
void stop_request_intake(console_request_desk *desk);

// Open and overdue requests, read from the store at most every request_intake_seconds.
bool request_counts(console_request_desk *desk, console_store *store, time_t now, int64_t *open,
                    int64_t *overdue);

// Registers kv_requests_open and kv_requests_overdue (gauges read at each scrape through
// request_counts); desk and store must outlive registry's scrapes.
void add_request_metrics(metrics_registry *registry, console_request_desk *desk,
                         console_store *store);

// The GET pages /requests, /request, /key; nothing for another path.
std::optional<console_reply> console_requests_get(console_app &app, const console_visitor &who,
                                                  const std::string &path,
                                                  const console_form &query);
// The forms /request/claim, /request/release, /request/state, /request/note, /request/key and
// /machine/reissue; nothing for another path.
std::optional<console_reply> console_requests_post(console_app &app, const console_visitor &who,
                                                   const std::string &path,
                                                   const console_form &form);

// Whether who's account has at least role; *refusal is the reply when not (or the store
// failed).
bool console_role_allows(console_app &app, const console_visitor &who, console_role role,
                         console_reply *refusal);

// What the registration page and the machine page show of requests and keys (HTML).
std::string console_registration_requests_html(console_app &app, int64_t registration_id);
std::string console_machine_keys_html(console_app &app, const console_visitor &who,
                                      const std::string &digest, const console_machine &machine);

#endif
