// The machines page's index: registrations grouped into machines as the machine view joins
// them (the same digest, or an identifying field whose value is not a placeholder, followed
// from row to row), with each machine's count, first and last time seen and newest row.
//
// The index lives in memory and follows the store: its first use (the service's warm-up at its
// start) reads every row's digest and identifiers once, each later use only the rows it has not
// seen (and the newest machine_index_recheck_ids again, since a row of a lower id may commit after
// a higher one on PostgreSQL). Rows are never deleted and erasure keeps the identifiers, so nothing
// read goes stale; personal data is not kept here but read with each page.
#ifndef KV_TOOLS_CONSOLE_MACHINES_H
#define KV_TOOLS_CONSOLE_MACHINES_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "console_store.h"

struct console_machine_index;

std::shared_ptr<console_machine_index> make_console_machine_index();

constexpr int64_t machine_index_recheck_ids = 1000;

struct console_machine_summary {
    std::string newest_digest; // the digest of its newest row
    int64_t digests = 0;
    int64_t registrations = 0;
    std::string first_seen; // receiving times (UTC)
    std::string last_seen;
    int64_t newest_id = 0;
};

// Brings index up to the store, then gives the machines from offset on (at most limit), the
// most recently seen first (ties: the newer row first), and the number of machines in *total.
// False with *error when the store fails (the index keeps what it had).
bool console_list_machines(console_machine_index *index, console_store *store, size_t offset,
                           size_t limit, std::vector<console_machine_summary> *out, size_t *total,
                           std::string *error);

// Brings index up to the store as console_list_machines does, reading until stop is set (what
// it read by then is kept, and a later call goes on from there): for a start, so that the
// page's first visitor does not wait for the whole table. Store failures are left for the
// page's next request to meet.
void console_warm_machine_index(console_machine_index *index, console_store *store,
                                const std::atomic<bool> &stop);

// The machines page's body (without the page around it) for one page of machines: its count,
// a table with each machine's newest digest (linked to its machine view), digests,
// registrations, first and last seen, and the e-mail address, owner and host name and client
// address of its newest row (newest: those rows by newest_id, which may lack some), and links
// to the pages before and after (page_number counts from 0).
std::string render_machines_body(const std::vector<console_machine_summary> &machines,
                                 const std::vector<console_registration> &newest, size_t total,
                                 size_t page_number, size_t page_rows);

#endif
