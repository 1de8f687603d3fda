#include "address_search.h"

std::string address_search_step(bool postgres) {
    if (postgres) {
        // The default, stated: the index's new entries wait in its pending list, merged in bulk.
        return "ALTER INDEX registrations_email_trigrams SET (fastupdate = on);";
    }
    const std::string indexed = "(SELECT through FROM search_state)";
    return "CREATE TABLE search_state (through INTEGER NOT NULL);"
           "INSERT INTO search_state SELECT coalesce(max(id), 0) FROM registrations;"
           "DROP TRIGGER registration_search_insert;"
           "DROP TRIGGER registration_search_delete;"
           "DROP TRIGGER registration_search_update;"
           // One trigger for the late day's mark (version 4's, unchanged) and the row stored at
           // or below the highest id indexed: SQLite 3.40 fails to prepare an insert that fires
           // both as two triggers with subqueries ("no such table") on a connection whose
           // schema another connection has changed since.
           "DROP TRIGGER registration_summaries;"
           "CREATE TRIGGER registration_insert AFTER INSERT ON registrations BEGIN"
           " INSERT INTO late_days (day) SELECT substr(new.received_utc, 1, 10)"
           " WHERE length(new.received_utc) >= 10 AND substr(new.received_utc, 1, 10) <"
           " (SELECT through FROM summary_state);"
           " INSERT INTO registration_search (rowid, email) SELECT new.id, new.email"
           " WHERE new.email IS NOT NULL AND new.id <= " +
           indexed +
           "; END;"
           "CREATE TRIGGER registration_search_delete AFTER DELETE ON registrations"
           " WHEN old.email IS NOT NULL AND old.id <= " +
           indexed +
           " BEGIN INSERT INTO registration_search (registration_search, rowid, email)"
           " VALUES ('delete', old.id, old.email); END;"
           "CREATE TRIGGER registration_search_update AFTER UPDATE OF email ON registrations"
           " WHEN old.id <= " +
           indexed +
           " BEGIN"
           " INSERT INTO registration_search (registration_search, rowid, email)"
           " SELECT 'delete', old.id, old.email WHERE old.email IS NOT NULL;"
           " INSERT INTO registration_search (rowid, email)"
           " SELECT new.id, new.email WHERE new.email IS NOT NULL; END;";
}

std::string address_search_candidates(int n) {
    return "SELECT rowid FROM registration_search WHERE registration_search MATCH $" +
           std::to_string(n) +
           " UNION ALL SELECT id FROM registrations WHERE id > (SELECT through FROM search_state)";
}
