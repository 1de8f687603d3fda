// The store's schema after its first version, as ordered steps: each store creates the tables
// of version 1 (if they are not there), then runs every step after the database's version (a
// database without one is at 1) in the one transaction of its start, so that a database is at
// one version or the other, never between.
//
// Version 2: where a row comes from (online or an offline file), and how many UTF-16 units its
// cut records lack (NULL when both are whole); the same SQL for every store. Version 3: the
// console's tables (accounts, sessions, login attempts, events) and the indexes of its
// queries: receiving time, client address, e-mail domain, hardware digest, the machine's
// stable identifiers, and a trigram index over the e-mail address. Version 4: the overview's
// summaries of past days (per day and verdict, distinct digests, e-mail domains), filled from
// the rows there are and kept as rows arrive late or addresses are erased. Version 5: the
// machine's stable identifiers as columns of their own, written with each row (filled here for
// the rows there are) and indexed plainly, in place of version 3's indexes over expressions
// that found them inside the stored record.
#ifndef KV_TOOLS_SCHEMA_STEPS_H
#define KV_TOOLS_SCHEMA_STEPS_H

#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/machine_identifiers.h"
#include "record_checks.h"
#include "store_backend.h"

// The statements of each step, for SQLite or PostgreSQL, to run as one batch.
std::string schema_step_2(bool postgres);
std::string schema_step_3(bool postgres);
std::string schema_step_4(bool postgres);
std::string schema_step_5(bool postgres);

struct schema_step {
    int version; // the version that the step makes
    std::string (*sql)(bool postgres);
};
inline constexpr schema_step schema_steps[] = {
    {2, schema_step_2},
    {3, schema_step_3},
    {4, schema_step_4},
    {5, schema_step_5},
};
static_assert(schema_steps[std::size(schema_steps) - 1].version == store_schema_version,
              "the last step makes the current version");

// The machine's identifiers that a row keeps in columns of their own (version 5): the column
// and the request field that it holds. Every identifying field of the layout has one.
struct identifier_column {
    const char *name;
    size_t place;
};
inline constexpr identifier_column identifier_columns[] = {
    {"product_uuid", request_field_product_uuid},
    {"board_serial", request_field_board_serial},
    {"firmware_serial", request_field_firmware_serial},
};
constexpr size_t identifier_column_count = std::size(identifier_columns);
static_assert(identifier_column_count == machine_identifier_count,
              "every identifying field has its column");

// The column that holds the request field at place; null when none does.
const char *identifier_column_of(size_t place);

// The values of a stored request record's identifier columns, in the order of
// identifier_columns, as views into record: none for a record that does not split into the
// layout's fields (split_stored_request), whose fields cannot be told apart.
using stored_identifiers = std::array<std::optional<std::string_view>, identifier_column_count>;
stored_identifiers identifiers_of(std::string_view record);

// The SQL function that SQLite's version 5 calls to fill the columns of the rows there are:
// request_field(record, place) is identifiers_of's value for the column of that place (NULL
// when the record does not split). Registered on the connection that runs the step.
inline constexpr const char *sqlite_request_field_function = "kv_request_field";

// An SQL expression over the column email (of the row named row, when not empty): what
// follows its first "@", lower-cased; has_email_domain says whether it has an "@".
std::string email_domain_expression(bool postgres, const std::string &row);
std::string has_email_domain(bool postgres, const std::string &row);

// Statements that add the rows received from the SQL expression from up to (not including) to
// into the day summaries of version 4; the days between must not be summarized yet.
std::vector<std::string> summarize_days(bool postgres, const std::string &from,
                                        const std::string &to);

// An SQL expression for the first day that the summaries may not hold yet: the UTC date of an
// hour ago, by the database's clock.
std::string summary_cutoff(bool postgres);

#endif
