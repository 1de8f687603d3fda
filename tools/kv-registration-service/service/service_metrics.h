// The figures that a serving process counts, under the names that the vendor's monitoring
// reads (README: "Metrics"), and the routes that count and show them. One set per process,
// made before serving.
#ifndef KV_TOOLS_SERVICE_METRICS_H
#define KV_TOOLS_SERVICE_METRICS_H

#include <functional>
#include <string>
#include <vector>

#include "http_listener.h"
#include "metrics.h"
#include "registration_service.h"

struct service_metrics {
    metrics_registry registry;
    // kv_registrations_stored_total{verdict, source}: requests whose rows were committed and
    // answered with their verdict (replays with the verdict they were given).
    metric_counter *registrations_stored = nullptr;
    // kv_store_failures_total: registration requests answered without a verdict (the store
    // failed, or did not commit within the store timeout).
    metric_counter *store_failures = nullptr;
    // kv_requests_rate_limited_total: registration requests answered 429, their network over
    // its store rate (nothing stored).
    metric_counter *rate_limited = nullptr;
    // kv_request_duration_seconds: from a registration request read whole to its answer.
    metric_histogram *request_duration = nullptr;
};

// Registers the service's own families, with every verdict and source at 0, and the process
// figures. busy_store_connections is read at each scrape (kv_store_busy_connections).
void make_service_metrics(service_metrics *m, std::function<double()> busy_store_connections);

// Registers the transport's figures, summed over listeners (each must outlive m's scrapes):
// kv_requests_refused_total{reason}, kv_tls_handshake_failures_total, kv_open_connections.
void add_transport_metrics(service_metrics *m, std::vector<const http_listener *> listeners);

// The observer that counts and times the registrations in m (the service's and the console
// intake's); m must outlive it.
registration_observer registration_metrics(service_metrics *m);

// GET /metrics for a listener (see metrics_route.h); token empty: loopback only.
http_route metrics_http_route(const service_metrics *m, std::string token);

#endif
