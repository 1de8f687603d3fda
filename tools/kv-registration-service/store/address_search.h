// The search for part of an e-mail address on SQLite: an FTS5 trigram table over the rows'
// addresses (registration_search, version 3), filled in batches rather than row by row.
//
// Indexing one row at a time costs each small transaction a segment of its own in the FTS5
// table (and the merges that follow), which was about half of what SQLite spent on a stored
// registration; indexing a few hundred rows at once costs a fraction of that. So since version
// 6 the table holds every row up to search_state.through, and no row above it: the writer that
// finds at least address_search_batch rows above it indexes them in its own transaction, and the
// console tests the rows above it directly (they are few, and new). A row stored with an id at
// or below it (SQLite gives a deleted top row's id again) is indexed at once by a trigger, and
// the triggers that take a changed or deleted address out of the table act only at or below it.
//
// PostgreSQL keeps its pg_trgm GIN index on the rows (with fastupdate, it gathers new entries
// in a pending list and merges them in bulk already).
#ifndef KV_TOOLS_ADDRESS_SEARCH_H
#define KV_TOOLS_ADDRESS_SEARCH_H

#include <cstdint>
#include <string>

// Version 6's statements for SQLite (the table search_state, whose one row is the highest id
// indexed, set to the highest id there is: version 3's trigger indexed every row), and for
// PostgreSQL (nothing changes).
std::string address_search_step(bool postgres);

// Rows above search_state.through at which a writer indexes them, and the most it indexes in
// one transaction (a long tail left by another program is worked off over several).
constexpr int64_t address_search_batch = 512;
constexpr int64_t address_search_most = 4096;
static_assert(address_search_batch <= address_search_most, "a batch fits in one transaction");

// SQLite statements. The highest id indexed (one row, one column):
inline constexpr const char *address_search_through = "SELECT through FROM search_state";
// Indexes the rows above it up to ?1 and makes ?1 the highest id indexed; run in a write
// transaction, in this order, with ?1 at or above it.
inline constexpr const char *address_search_index =
    "INSERT INTO registration_search (rowid, email) SELECT id, email FROM registrations"
    " WHERE id > (SELECT through FROM search_state) AND id <= ?1 AND email IS NOT NULL";
inline constexpr const char *address_search_advance =
    "UPDATE search_state SET through = ?1 WHERE through < ?1";

// The ids of the rows that may hold the FTS5 query given as parameter $n: those the table finds
// for it and every row above search_state.through (a subquery for "id IN (...)"). The caller
// tests each row for the part itself.
std::string address_search_candidates(int n);

#endif
