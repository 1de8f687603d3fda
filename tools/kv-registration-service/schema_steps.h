// The store's schema after its first version, as ordered steps: step N takes a database of
// version N - 1 to version N. Each store runs the steps it lacks inside the one transaction of
// its migration, so that a database is at one version or the other, never between.
//
// Version 2: the source of a registration (online or an offline file) and the units missing
// from a cut record. Version 3: the console's tables (accounts, sessions, login attempts,
// events) and the indexes of its queries: receiving time, client address, e-mail domain,
// hardware digest, the machine's stable identifiers, and a trigram index over the e-mail
// address.
#ifndef KV_TOOLS_SCHEMA_STEPS_H
#define KV_TOOLS_SCHEMA_STEPS_H

#include <cstddef>
#include <string>

// The statements of the step to to_version (2 .. store_schema_version) for SQLite or
// PostgreSQL, to run as one batch; "" for any other version.
std::string schema_step(bool postgres, int to_version);

// An SQL expression over the column request_record that yields the request field at place
// (a field that follows an "&" and ends at a "#", as the machine's identifiers and the
// processor ID do) of a stored record, null for a row without records. The console's queries
// use this same text, so that they match the expression indexes of version 3.
std::string identifier_expression(bool postgres, size_t place);

// An SQL expression over the column email: its domain, lower-cased.
std::string email_domain_expression(bool postgres);

#endif
