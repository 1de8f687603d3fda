// The registration service's storage: one SQLite file, one table, prepared statements only.
// Every request gets a row with its time, the client's address and its verdict. Only requests
// whose records were opened and checked keep their content (address, records, digest); a
// malformed request keeps its reason and nothing of what it carried, and a replay (the same
// five values again) keeps a reference to the first row instead of a second copy.
// Callers serialise access: one connection, not shared between threads at once.
#ifndef KV_TOOLS_REGISTRATION_STORE_H
#define KV_TOOLS_REGISTRATION_STORE_H

#include <cstdio>
#include <ctime>

#include "registration_form.h"

struct sqlite3;

// Opens (creating when needed) the database file and its table. Null, with a message on
// standard error, when it cannot.
sqlite3 *open_registration_store(const char *path, bool create);
void close_registration_store(sqlite3 *db);

// Stores the request judged in *judgement, received at received from client_address, and
// returns the verdict to answer: the judgement's, or for a replay the verdict of the first
// row. Returns 0 when the row cannot be written (the caller answers with no verdict).
int store_registration(sqlite3 *db, const registration_judgement &judgement, time_t received,
                       const char *client_address);

// Writes every row, oldest first, one a line: tab-separated text with control characters
// escaped, or one JSON object a line. False when the table cannot be read.
bool list_registrations(sqlite3 *db, bool json, FILE *out);

#endif
