#include "registration_store.h"

#include <cstring>
#include <string>
#include <string_view>

#include "store_backend.h"
#include "text_output.h"

// The connection is opaque and belongs to backend: only that backend's functions may be given it,
// and close_registration_store hands it back to that backend's close before freeing the pair.
struct registration_store {
    const store_backend *backend;
    void *connection;
};

namespace {

// A cell of the plain listing, with the tools' one escaping (text_output.h): a tab or line
// feed in a value cannot break the row's columns, and no stored text can steer the terminal
// or reorder what the reader sees.
void append_plain_cell(zk_str_builder_t *sb, const listing_cell &cell) {
    // A SQL NULL prints as '-', so it can be told apart from empty text, which would leave nothing
    // between two tabs.
    if (cell.text == nullptr) {
        zk_str_builder_add_char(sb, '-');
        return;
    }
    std::string text;
    append_printable_utf8(text, std::string_view(cell.text, cell.n), printable_form::text);
    zk_str_builder_add_str(sb, text.data(), text.size());
}

// A JSON string of a cell or a column name, with the same escaping.
void append_json_cell(zk_str_builder_t *sb, std::string_view value) {
    std::string text;
    append_json_string(text, value);
    zk_str_builder_add_str(sb, text.data(), text.size());
}

// Goes by column name rather than position, so reordering listing_columns needs no change here,
// but a new integer column must be added to this list or it will be written as a JSON string.
bool is_integer_column(int i) {
    const std::string_view name = listing_columns[i];
    return name == "id" || name == "verdict" || name == "missing_units" || name == "replay_of";
}

} // namespace

void format_listing_row(zk_str_builder_t *line, const listing_cell *cells, bool json) {
    if (json) {
        zk_str_builder_add_char(line, '{');
    }
    for (int i = 0; i < listing_column_count; ++i) {
        const listing_cell &cell = cells[i];
        if (json) {
            if (i > 0) {
                zk_str_builder_add_char(line, ',');
            }
            append_json_cell(line, listing_columns[i]);
            zk_str_builder_add_char(line, ':');
            if (cell.text == nullptr) {
                zk_str_builder_add_str(line, "null", 0);
            } else if (is_integer_column(i)) {
                // The cell's text is copied without quotes or escaping, so the JSON stays valid
                // only while the backend gives these columns as plain digits.
                zk_str_builder_add_str(line, cell.text, cell.n);
            } else {
                append_json_cell(line, std::string_view(cell.text, cell.n));
            }
        } else {
            if (i > 0) {
                zk_str_builder_add_char(line, '\t');
            }
            append_plain_cell(line, cell);
        }
    }
    zk_str_builder_add_str(line, json ? "}\n" : "\n", 0);
}

// "%Y-%m-%dT%H:%M:%SZ" expands to 20 characters, and out[21] leaves room for the terminator;
// gmtime_r makes the text UTC whatever the host's time zone.
void format_received_time(time_t when, char out[21]) {
    struct tm broken {};
    gmtime_r(&when, &broken);
    strftime(out, 21, "%Y-%m-%dT%H:%M:%SZ", &broken);
}

// A case-sensitive prefix test (13 and 11 are the lengths of the two schemes); any other text, a
// relative path included, is taken as a SQLite file.
bool is_postgres_target(const char *target) {
    return strncmp(target, "postgresql://", 13) == 0 || strncmp(target, "postgres://", 11) == 0;
}

registration_store *open_registration_store(const char *target, store_purpose purpose,
                                            std::string *error) {
    const store_backend *backend =
        is_postgres_target(target) ? &postgres_store_backend : &sqlite_store_backend;
    void *connection = backend->open(target, purpose, error);
    if (connection == nullptr) {
        return nullptr;
    }
    return new registration_store{backend, connection};
}

// Accepts null, so a caller that never opened a store (an import with --check) can close it
// unconditionally.
void close_registration_store(registration_store *store) {
    if (store != nullptr) {
        store->backend->close(store->connection);
        delete store;
    }
}

int store_registration(registration_store *store, const registration_judgement &judgement,
                       time_t received, const char *client_address, std::string *error) {
    return store->backend->store(store->connection, judgement, received, client_address, error);
}

// A backend's store_many must fill each request's verdict and error itself. The fallback stores
// the requests one at a time, and a failed request does not stop the ones after it.
void store_registrations(registration_store *store, store_request *requests, size_t n) {
    if (store->backend->store_many != nullptr) {
        store->backend->store_many(store->connection, requests, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        store_request &r = requests[i];
        r.verdict = store->backend->store(store->connection, *r.judgement, r.received,
                                          r.client_address, &r.error);
    }
}

bool store_is_shared(const registration_store *store) {
    return store->backend->shared;
}

bool store_answers(registration_store *store, std::string *error) {
    return store->backend->answers(store->connection, error);
}

bool list_registrations(registration_store *store, bool json, FILE *out, std::string *error) {
    return store->backend->list(store->connection, json, out, error);
}

bool store_offline_registration(registration_store *store, const registration_judgement &judgement,
                                long missing_units, time_t received, stored_row *out,
                                std::string *error) {
    return store->backend->store_offline(store->connection, judgement, missing_units, received, out,
                                         error);
}
