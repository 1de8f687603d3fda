/*
 * Sets up the service's metrics and feeds them. make_service_metrics registers the counters,
 * histogram and gauges in m->registry. registration_metrics returns an observer whose callbacks
 * add to them. add_transport_metrics adds readings that sum the listeners' transport_events each
 * time the registry is read. metrics_http_route serves the registry on GET /metrics. The
 * observer's callbacks dereference m's counter pointers, so make_service_metrics must have run on
 * m before any request is observed.
 */
#include "service_metrics.h"

#include <chrono>
#include <memory>
#include <numeric>

#include "enrol/registration_verdict.h"
#include "enrol/verdict_names.h"
#include "metrics_route.h"
#include "registration_form.h"

namespace {

// From a few milliseconds (a commit of SQLite's or PostgreSQL's) to the store timeout's range.
const std::vector<double> duration_bounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                             0.25,  0.5,    1,     2.5,  5,     10};

// Reads one value from each listener's events and adds them up at the time of the call, so an
// empty listener list reads 0.
double sum_over(const std::vector<const http_listener *> &listeners,
                const std::function<double(const transport_events &)> &read) {
    return std::accumulate(listeners.begin(), listeners.end(), 0.0,
                           [&](double total, const http_listener *listener) {
                               return total + read(listener->events());
                           });
}

} // namespace

void make_service_metrics(service_metrics *m, std::function<double()> busy_store_connections) {
    metrics_registry &r = m->registry;
    m->registrations_stored = r.add_counter(
        "kv_registrations_stored_total",
        "Registration requests stored and answered with their verdict, by verdict and source.",
        {"verdict", "source"});
    // Touching each label pair makes its series show 0 before any request arrives. Online gets
    // every service verdict; offline gets only the two verdicts an import can store.
    for (const verdict_names &v : service_verdicts) {
        m->registrations_stored->touch(
            {v.reply, registration_source_name(registration_source::online)});
    }
    for (const int verdict : {KV_VERDICT_ACCEPTED, KV_VERDICT_FREE_MAIL}) {
        m->registrations_stored->touch(
            {verdict_text(verdict), registration_source_name(registration_source::offline)});
    }
    m->store_failures = r.add_counter(
        "kv_store_failures_total",
        "Registration requests answered without a verdict because the store failed or was late.",
        {});
    m->store_failures->touch({});
    m->rate_limited = r.add_counter(
        "kv_requests_rate_limited_total",
        "Registration requests answered 429 because their network was over its store rate.", {});
    m->rate_limited->touch({});
    m->request_duration = r.add_histogram(
        "kv_request_duration_seconds",
        "Time from a registration request read whole to its answer, in seconds.", duration_bounds);
    r.add_gauge_function("kv_store_busy_connections", "Store connections in use by a request now.",
                         std::move(busy_store_connections));
    r.add_process_metrics();
}

void add_transport_metrics(service_metrics *m, std::vector<const http_listener *> listeners) {
    using field = std::atomic<uint64_t> transport_events::*;
    // Each reason pairs a label with a pointer to one atomic member. This lets a single lambda
    // shape read any of the counters; the member pointer is copied into each reading so every
    // reading keeps its own field.
    const struct {
        const char *reason;
        field count;
    } reasons[] = {
        {"too_large", &transport_events::refused_too_large},
        {"encoded", &transport_events::refused_encoded},
        {"bad_framing", &transport_events::refused_framing},
        {"over_total", &transport_events::refused_over_total},
        {"over_network", &transport_events::refused_over_network},
        {"stopping", &transport_events::refused_stopping},
        {"evicted", &transport_events::evicted},
        {"deadline", &transport_events::refused_deadline},
    };
    std::vector<metrics_registry::counter_reading> readings;
    for (const auto &reason : reasons) {
        const field count = reason.count;
        // The listeners vector is copied into every reading, and its raw pointers are read
        // whenever the registry is scraped. The listeners must therefore stay alive as long as the
        // registry can be read.
        readings.push_back({{reason.reason}, [listeners, count] {
                                return sum_over(listeners, [count](const transport_events &e) {
                                    return static_cast<double>((e.*count).load());
                                });
                            }});
    }
    metrics_registry &r = m->registry;
    r.add_counter_function("kv_requests_refused_total",
                           "Requests or connections the listeners refused, by reason.", {"reason"},
                           std::move(readings));
    r.add_counter_function("kv_tls_handshake_failures_total",
                           "Connections whose TLS handshake failed.", {},
                           {{{}, [listeners] {
                                 return sum_over(listeners, [](const transport_events &e) {
                                     return static_cast<double>(e.tls_handshake_failures.load());
                                 });
                             }}});
    r.add_gauge_function("kv_open_connections", "Connections open now, on every listener.",
                         [listeners] {
                             return sum_over(listeners, [](const transport_events &e) {
                                 return static_cast<double>(e.open_connections.load());
                             });
                         });
}

// Each callback holds m as a raw pointer, so m must outlive the observer. The service calls these
// from its store threads and from the listener's threads, and stored gets offline as its source
// when an import reports.
registration_observer registration_metrics(service_metrics *m) {
    registration_observer o;
    o.stored = [m](int verdict, registration_source source) {
        m->registrations_stored->add({verdict_text(verdict), registration_source_name(source)});
    };
    // Empty label sets address the single unlabelled series touched in make_service_metrics.
    o.not_stored = [m] { m->store_failures->add({}); };
    o.rate_limited = [m] { m->rate_limited->add({}); };
    o.answered = [m](double seconds) { m->request_duration->observe(seconds); };
    return o;
}

// The token is moved into the route; metrics_route decides from the request and the token what to
// answer. Only m's registry is read here, through a pointer that must outlive the route.
http_route metrics_http_route(const service_metrics *m, std::string token) {
    http_route route;
    route.method = "GET";
    route.path = "/metrics";
    route.answer_async = [m, token = std::move(token)](const http_request &request,
                                                       const reply_callback &reply) {
        reply(metrics_route(request, token, m->registry));
    };
    return route;
}
