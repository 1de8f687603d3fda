// Bounds on the service's connections that cpp-httplib's own per-read timeouts do not give:
// a whole handshake and a whole request must arrive within a time limit (a client that sends a
// byte now and then is cut off all the same), a client address may hold only so many
// connections, and all clients together only so many. Every connection runs on a thread of its
// own, so that slow or silent clients hold threads, not the workers that honest clients need.
//
// The guard learns of each connection from OpenSSL when its handshake starts (the SSL_CTX's
// info callback gives the SSL and so the socket), and forgets it when the SSL is freed, which
// httplib does before it closes the socket: a socket number the guard acts on is never one
// that a later connection has taken over. A connection past its time is ended with
// shutdown(2), which wakes httplib's blocked read at once.
#ifndef KV_TOOLS_CONNECTION_GUARD_H
#define KV_TOOLS_CONNECTION_GUARD_H

#include <openssl/ssl.h>

#include <httplib.h>

struct connection_limits {
    int total = 512;          // connections open at once, from all clients
    int per_address = 32;     // connections open at once from one client address
    int request_seconds = 10; // handshake and first request, or each later request with the
                              // idle time before it
};

// Installs the callbacks on ctx and starts the guard's clock thread. Once per process.
bool start_connection_guard(SSL_CTX *ctx, const connection_limits &limits);

// A request was read whole and is being handled: no time limit until its reply is written
// (storing is bounded by the store's own time-outs).
void connection_busy(const SSL *ssl);
// Its reply was written: the next request on the connection has the time limit again.
void connection_idle(const SSL *ssl);

// Stopping: every connection not being handled ends within grace_seconds; those being handled
// end after their reply.
void stop_connections(int grace_seconds);

// httplib's task queue for the guard: a thread for each accepted connection. Accepting waits
// while limits.total + a margin of threads are still running (those over the limits end at
// once). Its shutdown waits for every connection thread, up to wait_seconds; it returns and
// leaves connection_threads_ended() false when some did not end.
httplib::TaskQueue *new_connection_queue(int wait_seconds);
bool connection_threads_ended();

// Connections open now (for the log at stopping).
int open_connections();

#endif
