// Whether the store takes registrations now, as a load balancer asks it (GET /healthz).
//
// The answer is the last thing learnt about writing: every request's write reports its
// outcome here, and the check itself makes a trial write (store_trial_write) on a connection
// of its own when what it knows is a failure or more than a second old, at most once a second.
// So an instance that the balancer took out for a failed write, and that therefore gets no
// registrations, can prove itself again; and a check never waits behind a busy store
// connection: while one check makes its trial write, others answer with what is known.
#ifndef KV_TOOLS_STORE_HEALTH_H
#define KV_TOOLS_STORE_HEALTH_H

#include <chrono>
#include <string>

#include "registration_store.h"

struct store_health;

// For the store that target names; trial writes are bounded by timeout. Its connection is
// made at the first trial write. Null only when out of memory.
store_health *store_health_new(const char *target, std::chrono::milliseconds timeout);
void store_health_free(store_health *health);

// The outcome of one request's write (committed or not).
void store_health_note_write(store_health *health, const store_result &result);

// Whether the store takes writes, by the latest write or trial. When this call made a trial
// write that failed, *reason says why (for the log: the check's own answer says only "store
// unavailable"); otherwise *reason is left empty.
bool store_health_check(store_health *health, std::string *reason);

#endif
