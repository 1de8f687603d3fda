// The console's request queue and keys in the store: requests opened from accepted
// registrations, their states, owners and notes, the accounts' roles, the vendor's list of key
// features and the keys issued. Every function takes a connection of the console store for the
// time of its call (console_with_connection) and is safe from many threads; failures return
// false (or the failed outcome) with the store's reason in *error.
#ifndef KV_TOOLS_REQUEST_STORE_H
#define KV_TOOLS_REQUEST_STORE_H

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console_store.h"

// What a customer was promised: an answer within this time of the registration.
constexpr time_t request_due_seconds = 48 * 60 * 60;

// Roles of the console's accounts, each allowed what the one before is and more: a viewer sees,
// staff work requests (and the intake and erasure pages), an issuer also issues keys.
enum console_role { console_role_viewer = 0, console_role_staff = 1, console_role_issuer = 2 };
// "viewer", "staff", "issuer"; parse_console_role is false for any other text.
const char *console_role_name(console_role role);
bool parse_console_role(std::string_view text, console_role *out);

// The role of an account; false with *error empty when there is no such account.
bool console_account_role(console_store *store, int64_t account_id, console_role *out,
                          std::string *error);
console_account_result console_set_role(console_store *store, std::string_view name,
                                        console_role role, std::string *error);

// Takes every accepted registration (verdict 1, not a replay) that no request holds yet into
// one: the open request of the same machine (an earlier registration of it has the same
// hardware digest, or agrees on an identifying field that is no placeholder) when there is
// one, else a new request, opened at the registration's receiving time and due
// request_due_seconds later. Runs as one transaction that one console at a time may hold
// (PostgreSQL: an advisory lock; SQLite: the one writer), so that several instances over one
// store never open a request twice. Each request opened or joined is an event.
struct request_intake_counts {
    int64_t opened = 0;
    int64_t joined = 0;
};
bool take_in_registrations(console_store *store, time_t now, request_intake_counts *out,
                           std::string *error);
// The same on a writing connection of the caller's own (console_db_open, console_read_write).
bool take_in_registrations_on(console_db *db, time_t now, request_intake_counts *out,
                              std::string *error);

// The states of a request, in the order of the work.
constexpr const char *request_states[] = {"new", "contacted", "awaiting payment", "keyed",
                                          "closed"};
constexpr const char *request_close_reasons[] = {"declined", "duplicate", "no answer"};
bool is_request_state(std::string_view state);
bool is_close_reason(std::string_view reason);

struct request_summary {
    int64_t id = 0;
    time_t opened = 0;
    time_t due = 0;
    std::string email;
    std::string state;
    std::string close_reason; // "" unless closed
    std::string owner;        // the account's name, "" when nobody's
    int64_t owner_id = 0;
    bool first = false; // no earlier request from this domain or this machine
    int64_t registrations = 0;
    std::string digest; // of its newest registration
};

// A filter of the Requests page; empty or false members do not filter.
struct request_filter {
    std::string state;
    int64_t owner_id = 0; // "mine"
    bool overdue = false;
    bool first = false;
};

// The open requests (not closed; all when filter.state is "closed") that match filter, by due
// time, at most limit.
bool list_requests(console_store *store, const request_filter &filter, time_t now, int limit,
                   std::vector<request_summary> *out, std::string *error);

// Open and overdue requests at now.
bool count_requests(console_store *store, time_t now, int64_t *open, int64_t *overdue,
                    std::string *error);

struct request_note {
    std::string at_utc;
    std::string account;
    std::string text;
};

struct stored_key {
    std::string key_id; // 32 hex digits
    int64_t request_id = 0;
    int64_t registration_id = 0;
    std::string digest;
    std::string kind; // "product" or "evaluation"
    std::vector<std::string> features;
    std::string last_day; // evaluation keys
    std::string issued_utc;
    std::string account;
    bool digest_only = false;
    std::string text;
};

struct request_detail {
    request_summary summary;
    std::vector<int64_t> registration_ids; // oldest first
    std::vector<request_note> notes;       // oldest first
    std::vector<console_event> history;    // oldest first
    std::vector<stored_key> keys;          // newest first
};
// One request; *found false when there is none.
bool read_request(console_store *store, int64_t id, request_detail *out, bool *found,
                  std::string *error);
// The request that holds a registration: 0 when none does.
bool request_of_registration(console_store *store, int64_t registration_id, int64_t *request_id,
                             std::string *error);

enum request_change_result {
    request_change_done,
    request_change_not_found,
    request_change_bad_input, // a state, reason or note that cannot be taken
    request_change_failed,
};

// Who makes a change, for its event.
struct request_actor {
    std::string at_utc;
    std::string account;
    int64_t account_id = 0;
    std::string client_address;
};

// The request becomes the actor's (claimed) or nobody's.
request_change_result claim_request(console_store *store, int64_t id, bool claim,
                                    const request_actor &who, std::string *error);
// A new state; reason only and always with "closed".
request_change_result set_request_state(console_store *store, int64_t id, std::string_view state,
                                        std::string_view reason, const request_actor &who,
                                        std::string *error);
// A note of 1 to request_note_max_bytes bytes.
constexpr size_t request_note_max_bytes = 4000;
request_change_result add_request_note(console_store *store, int64_t id, std::string_view text,
                                       const request_actor &who, std::string *error);

// The vendor's key features: names that a key can hold (key_feature_name_is_valid of
// key_format.h).
bool is_key_feature_name(std::string_view name);
console_account_result add_key_feature(console_store *store, std::string_view name, time_t now,
                                       std::string *error);
bool list_key_features(console_store *store, std::vector<std::string> *out, std::string *error);

// Stores an issued key with its request (which becomes "keyed" unless closed) and records the
// event "key issued" with the key's id only.
bool store_issued_key(console_store *store, const stored_key &key, const request_actor &who,
                      std::string *error);
// Keys of a request, of a registration or of a hardware digest, newest first.
enum class key_owner { request, registration, digest };
bool list_keys(console_store *store, key_owner by, std::string_view value,
               std::vector<stored_key> *out, std::string *error);
bool read_key(console_store *store, std::string_view key_id, stored_key *out, bool *found,
              std::string *error);

// Blanks the customer's address of the requests that hold lowered_address (already in ASCII
// lower case), inside the erasure's transaction on db. The keys issued keep it in their signed
// text, which cannot change.
bool erase_request_addresses(console_db *db, const std::string &lowered_address,
                             std::string *error);

// Records an event that belongs to a request (0: none).
bool record_request_event(console_store *store, int64_t request_id, const std::string &kind,
                          const request_actor &who, const std::string &detail, std::string *error);

#endif
