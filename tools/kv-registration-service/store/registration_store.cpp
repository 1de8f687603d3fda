/*
 * Puts the store behind one handle: open_registration_store refuses a target that carries a
 * password, picks the PostgreSQL or SQLite backend from its scheme, and each later call goes
 * through that backend's function table and then flattens the backend's error text to one line.
 * The file also holds what both backends share: the listing's plain and JSON rows, the content
 * insert, the listing queries, and the masking of a target's password for display.
 */
#include "registration_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ascii_text.h"
#include "schema_steps.h"
#include "store_backend.h"
#include "text_output.h"
#include "utc_dates.h"

// A backend's function table and the connection it opened; close_registration_store gives the
// connection back to the same backend before deleting this.
struct registration_store {
    const store_backend *backend;
    void *connection;
};

namespace {

// A cell of the plain listing, with the tools' one escaping (text_output.h): a tab or line
// feed in a value cannot break the row's columns, and no stored text can steer the terminal
// or reorder what the reader sees.
void append_plain_cell(zk_str_builder_t *sb, const listing_cell &cell) {
    // A null cell is SQL NULL, shown as "-", unlike an empty string.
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

// A URI part with its %XX escapes decoded (as libpq decodes keys and values): a "%" without
// two hex digits after it stays as it is (form_decoding.h refuses the whole value instead).
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // i + 2 < size keeps both digits inside text: "a%4" stays as it is, while "%41" becomes
        // "A".
        if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
            hex_digit_value(text[i + 2]) >= 0) {
            out +=
                static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The places of a URI's password, read as libpq reads a URI: the user part ends at the first
// '@' before any '/' or '?' and holds "user:password"; a parameter "password=..." may come in
// the query too. Each place is [begin, end) of the password's text in uri; a place whose
// password is empty still counts (libpq sends it).
struct password_places {
    std::vector<std::pair<size_t, size_t>> places;
};

password_places find_passwords(std::string_view uri) {
    password_places found;
    const size_t scheme = uri.find("://");
    if (scheme == std::string_view::npos) {
        return found;
    }
    const size_t authority = scheme + 3;
    const size_t authority_end = std::min(uri.find_first_of("/?", authority), uri.size());
    const size_t at = uri.find('@', authority);
    if (at != std::string_view::npos && at < authority_end) {
        // A colon only after the '@', as in "u@h:5432", is no password; with no colon, npos is
        // never below at.
        const size_t colon = uri.find(':', authority);
        if (colon < at) {
            found.places.emplace_back(colon + 1, at);
        }
    }
    const size_t query = uri.find('?', authority);
    // Each pass steps over the '?' or '&', takes the parameter up to the next '&', and compares
    // its decoded key, so "pass%77ord=x" counts as "password=x" does; a parameter without '=' is
    // passed over.
    for (size_t start = query; start != std::string_view::npos && start < uri.size();) {
        ++start; // past '?' or '&'
        const size_t end = std::min(uri.find('&', start), uri.size());
        const size_t equals = uri.find('=', start);
        if (equals < end && percent_decoded(uri.substr(start, equals - start)) == "password") {
            found.places.emplace_back(equals + 1, end);
        }
        start = end < uri.size() ? end : std::string_view::npos;
    }
    return found;
}

} // namespace

// Each run of line breaks, with the tabs or spaces after it, becomes "; ", a break at the end is
// dropped, and other control characters become one space: "ERROR: x\n\tDETAIL: y\n" gives "ERROR:
// x; DETAIL: y". Empty text stays empty.
void store_message_on_one_line(std::string *text) {
    std::string out;
    for (size_t i = 0; i < text->size(); ++i) {
        const auto c = static_cast<unsigned char>((*text)[i]);
        if (c == '\n' || c == '\r') {
            while (i + 1 < text->size() && ((*text)[i + 1] == '\n' || (*text)[i + 1] == '\r')) {
                ++i;
            }
            while (i + 1 < text->size() && ((*text)[i + 1] == '\t' || (*text)[i + 1] == ' ')) {
                ++i;
            }
            if (i + 1 < text->size()) {
                out += "; ";
            }
        } else if (c < 0x20 || c == 0x7F) {
            // A run of control characters gives one space, never two in a row.
            if (out.empty() || out.back() != ' ') {
                out += ' '; // libpq indents its continuation lines with a tab
            }
        } else {
            out += static_cast<char>(c);
        }
    }
    *text = out;
}

// Every listing column in order, as one JSON object or as tab-separated plain cells, then a line
// feed; in JSON, integer columns go in bare, other text quoted, a null cell as null.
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
            append_json_cell(line, listing_columns[i].name);
            zk_str_builder_add_char(line, ':');
            if (cell.text == nullptr) {
                zk_str_builder_add_str(line, "null", 0);
            } else if (listing_columns[i].integer) {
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

// ON CONFLICT makes a second row with the same content digest insert nothing, so RETURNING then
// gives no row; the static_assert ties the placeholders to the twelve fixed columns plus one per
// identifier column.
std::string content_insert_sql(bool postgres) {
    std::string columns = "received_utc, client_address, verdict, reason, sealing_date, email,"
                          " hardware_digest, request_record, marketing_record, content_digest,"
                          " source, missing_units";
    for (const identifier_column &c : identifier_columns) {
        columns += std::string(", ") + c.name;
    }
    std::string values;
    // PostgreSQL gets "$1, $2, ...", SQLite "?1, ?2, ...", both numbered from 1.
    for (int i = 1; i <= content_insert_parameters; ++i) {
        values += (i > 1 ? ", " : "") + std::string(postgres ? "$" : "?") + std::to_string(i);
    }
    static_assert(content_insert_parameters == 12 + identifier_column_count);
    return "INSERT INTO registrations (" + columns + ") VALUES (" + values +
           ") ON CONFLICT (content_digest) WHERE content_digest IS NOT NULL DO NOTHING"
           " RETURNING id";
}

// Both statements are built once, at the first call, and returned by reference; $1 and $2 bound
// received_utc, and with newest $3 is the count. The inner query takes the last $3 rows by id, the
// outer one puts them back in ascending id.
const std::string &listing_select(bool newest) {
    static const std::string columns = [] {
        std::string text;
        for (int i = 0; i < listing_column_count; ++i) {
            text += std::string(i > 0 ? ", " : "") + listing_columns[i].name;
        }
        return text;
    }();
    static const std::string within =
        " FROM registrations WHERE received_utc >= $1 AND received_utc < $2";
    static const std::string all = "SELECT " + columns + within + " ORDER BY id";
    static const std::string last = "SELECT * FROM (SELECT " + columns + within +
                                    " ORDER BY id DESC LIMIT $3) AS newest ORDER BY id";
    return newest ? last : all;
}

void write_listing_row(zk_str_builder_t *line, bool json, FILE *out,
                       listing_cell (*cell_of)(void *row, int column), void *row) {
    // cell_of reads one column of row at a time; line is cleared first, so one builder serves
    // every row.
    listing_cell cells[listing_column_count];
    for (int i = 0; i < listing_column_count; ++i) {
        cells[i] = cell_of(row, i);
    }
    zk_str_builder_clear(line);
    format_listing_row(line, cells, json);
    fwrite(zk_str_builder_peek(line), 1, zk_str_builder_len(line), out);
}

bool is_postgres_target(const char *target) {
    // Only these two schemes select PostgreSQL; any other target, a key=value string included,
    // goes to SQLite.
    return strncmp(target, "postgresql://", 13) == 0 || strncmp(target, "postgres://", 11) == 0;
}

bool store_target_acceptable(const char *target, std::string *error) {
    if (!is_postgres_target(target)) {
        return true;
    }
    // libpq's own reading decides; the text's is the fallback for a URI libpq cannot read.
    bool has_password = !find_passwords(target).places.empty();
    char *parse_error = nullptr;
    if (PQconninfoOption *options = PQconninfoParse(target, &parse_error)) {
        for (const PQconninfoOption *o = options; o->keyword != nullptr; ++o) {
            // Either reading finding a password refuses the target; a password keyword without a
            // value does not count.
            has_password |= strcmp(o->keyword, "password") == 0 && o->val != nullptr;
        }
        PQconninfoFree(options);
    }
    PQfreemem(parse_error);
    if (has_password) {
        *error = "the URI carries a password, which would show in the process list and in"
                 " messages: put it in ~/.pgpass (or the file that PGPASSFILE names), or name a"
                 " connection service: --db 'postgresql:///?service=NAME'";
        return false;
    }
    return true;
}

std::string store_target_text(const char *target) {
    std::string text = target;
    if (!is_postgres_target(target)) {
        return text;
    }
    const password_places found = find_passwords(text);
    // Replaced from the last place back, so the earlier places' offsets hold as lengths change:
    // "u:secret@h" becomes "u:***@h".
    for (auto place = found.places.rbegin(); place != found.places.rend(); ++place) {
        text.replace(place->first, place->second - place->first, "***");
    }
    return text;
}

registration_store *open_registration_store(const char *target, store_purpose purpose,
                                            std::string *error, std::chrono::milliseconds timeout) {
    if (!store_target_acceptable(target, error)) {
        return nullptr;
    }
    const store_backend *backend =
        is_postgres_target(target) ? &postgres_store_backend : &sqlite_store_backend;
    void *connection = backend->open(target, purpose, timeout, error);
    if (connection == nullptr) {
        // Only the backend's message needs flattening; the refusal above is already one line.
        store_message_on_one_line(error);
        return nullptr;
    }
    // The caller owns the handle and ends it with close_registration_store.
    return new registration_store{backend, connection};
}

void close_registration_store(registration_store *store) {
    if (store != nullptr) {
        store->backend->close(store->connection);
        delete store;
    }
}

store_result store_registration(registration_store *store, const registration_judgement &judgement,
                                time_t received, const char *client_address,
                                store_deadline deadline) {
    store_result result =
        store->backend->store(store->connection, judgement, received, client_address, deadline);
    store_message_on_one_line(&result.error);
    return result;
}

void store_registrations(registration_store *store, const store_request *requests, size_t n,
                         store_result *results) {
    // A backend with store_many takes the whole batch; otherwise each request is stored in turn
    // with its own deadline. results must hold n entries, results[i] answering requests[i].
    if (store->backend->store_many != nullptr) {
        store->backend->store_many(store->connection, requests, n, results);
    } else {
        for (size_t i = 0; i < n; ++i) {
            results[i] = store->backend->store(store->connection, *requests[i].judgement,
                                               requests[i].received, requests[i].client_address,
                                               requests[i].deadline);
        }
    }
    for (size_t i = 0; i < n; ++i) {
        store_message_on_one_line(&results[i].error);
    }
}

bool store_is_shared(const registration_store *store) {
    return store->backend->shared;
}

bool store_trial_write(registration_store *store, store_deadline deadline, std::string *error) {
    const bool ok = store->backend->trial_write(store->connection, deadline, error);
    store_message_on_one_line(error);
    return ok;
}

bool list_registrations(registration_store *store, bool json, FILE *out, std::string *error,
                        const listing_range &range) {
    // The stored times are the tools' UTC stamps, "YYYY-MM-DDTHH:MM:SSZ", which sort as text:
    // every stamp of a day lies between the day's date and the date followed by '~', which
    // sorts after 'T' and before the next day's date.
    listing_bounds bounds;
    bounds.lowest = range.since;
    // until is inclusive: a day D gives the bound "D~", taking every stamp of D, and an empty
    // until gives "~" alone, above every stamp; an empty since takes every row from the start.
    bounds.beyond = range.until.empty() ? std::string("~") : range.until + "~";
    bounds.limit = range.limit;
    const bool ok = store->backend->list(store->connection, json, bounds, out, error);
    store_message_on_one_line(error);
    return ok;
}

store_result store_offline_registration(registration_store *store,
                                        const registration_judgement &judgement, long missing_units,
                                        time_t received, store_deadline deadline, stored_row *row) {
    store_result result = store->backend->store_offline(store->connection, judgement, missing_units,
                                                        received, deadline, row);
    store_message_on_one_line(&result.error);
    return result;
}
