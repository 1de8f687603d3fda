/*
 * Serves the request queue: the list and detail pages, key download, key issue and reissue, and
 * the claim, release, state and note changes, plus a background intake thread and cached counts
 * for metrics. console_requests_get and console_requests_post route by path and return nullopt for
 * paths that are not theirs. Pages take in new registrations first, read through the store, and
 * build HTML with every stored value passed through html_text. Each POST checks the account's role
 * before it changes the store. A console_request_desk is shared between the intake thread, page
 * requests and metrics: lock, wake and stopping drive the thread, intake_lock guards intake_db,
 * and counted, counted_at, open and overdue hold the cached counts. start_request_intake must run
 * before stop_request_intake; the destructor calls the latter.
 */
#include "console_requests.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "console_db.h"
#include "console_html.h"
#include "console_records.h"
#include "enrol/vendor_constants.h"
#include "text_output.h"
#include "utc_dates.h"

namespace {

// The row limit handed to list_requests for one load of the requests page.
constexpr int request_rows = 200;

// Accepts only a whole decimal number above zero. "12x", "", "-3" and "0" fail, and so does a
// value too large for int64_t (from_chars reports it out of range). Callers use *id only when this
// returns true.
bool parse_id(const std::string &text, int64_t *id) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *id);
    return ec == std::errc() && end == text.data() + text.size() && *id > 0;
}

// The who and when of a store event. The time comes from app.now so that a clock replaced in tests
// is used here too.
request_actor actor_of(console_app &app, const console_visitor &who) {
    return {console_time_text(app.now()), who.session.account, who.session.account_id,
            who.client_address};
}

// Log lines are stamped with the real clock, not app.now. The message goes through
// append_printable_utf8 in its text form instead of being written raw.
void log_line(const std::string &what) {
    char stamp[utc_stamp_chars + 1];
    format_utc_stamp(time(nullptr), stamp);
    std::string line = std::string(stamp) + " console: ";
    append_printable_utf8(line, what, printable_form::text);
    fprintf(stderr, "%s\n", line.c_str());
}

// Takes new registrations in on the desk's own connection; false with *error.
bool take_in_at_desk(console_request_desk *desk, time_t now, std::string *error) {
    // The background thread and page requests share intake_db, so intake_lock makes them take
    // turns on it.
    const std::lock_guard<std::mutex> hold(desk->intake_lock);
    // A connection that is no longer usable is closed and reopened, so one lost connection does
    // not end intake for the life of the process.
    if (desk->intake_db != nullptr && !console_db_usable(desk->intake_db)) {
        console_db_close(desk->intake_db);
        desk->intake_db = nullptr;
    }
    if (desk->intake_db == nullptr) {
        desk->intake_db = console_db_open(desk->target.c_str(), console_read_write, error);
        if (desk->intake_db == nullptr) {
            return false;
        }
    }
    request_intake_counts counts;
    // The counts are not used here; only success and the error are reported.
    return take_in_registrations_on(desk->intake_db, now, &counts, error);
}

// Takes new registrations in now; a failure is logged and the page shows what is there.
void take_in_now(console_app &app) {
    // With a desk that has a target, the desk's own connection is used; otherwise intake runs on
    // the app's store. A failure is only logged, so the page still shows what is already stored.
    request_intake_counts counts;
    std::string error;
    const bool ok = app.requests && !app.requests->target.empty()
                        ? take_in_at_desk(app.requests.get(), app.now(), &error)
                        : take_in_registrations(app.store, app.now(), &counts, &error);
    if (!ok) {
        log_line("request intake failed: " + error);
    }
}

// The span is the absolute difference in whole minutes, truncated. 5430 s ahead gives 90 min, "1 h
// 30 min left"; 59 s past gives 0 min, "overdue by 0 h 0 min"; exactly due gives "0 h 0 min left".
std::string time_left(time_t due, time_t now) {
    const time_t left = due - now;
    const time_t minutes = (left < 0 ? -left : left) / 60;
    const std::string span =
        std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
    return left < 0 ? "overdue by " + span : span + " left";
}

// Only value is escaped; name goes in as given, so callers pass literal field names.
std::string hidden(const char *name, const std::string &value) {
    return std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + html_text(value) +
           "\">";
}

// Each POST form this file builds starts here, so each carries the session's CSRF token as field
// "csrf".
std::string form_start(const console_visitor &who, const char *action) {
    return std::string("<form method=\"post\" action=\"") + action + "\">" +
           hidden("csrf", who.csrf);
}

std::string request_link(int64_t id) {
    return "<a href=\"/request?id=" + std::to_string(id) + "\">" + std::to_string(id) + "</a>";
}

// The close reason is shown in parentheses only when one is stored.
std::string state_text(const request_summary &s) {
    return html_text(s.state) +
           (s.close_reason.empty() ? "" : " (" + html_text(s.close_reason) + ")");
}

console_reply requests_page(console_app &app, const console_visitor &who,
                            const console_form &query) {
    // Intake runs before listing so that a registration accepted moments ago already shows as a
    // request.
    take_in_now(app);
    request_filter filter;
    const std::string state = console_field(query, "state");
    // An empty or unknown state leaves filter.state unset, and the select then shows its first
    // option, labelled "open".
    if (is_request_state(state)) {
        filter.state = state;
    }
    // A checkbox counts only when its value is exactly "1". With mine off, owner_id is passed as
    // 0.
    const bool mine = console_field(query, "mine") == "1";
    filter.owner_id = mine ? who.session.account_id : 0;
    filter.overdue = console_field(query, "overdue") == "1";
    filter.first = console_field(query, "first") == "1";
    std::vector<request_summary> rows;
    std::string error;
    const time_t now = app.now();
    if (!list_requests(app.store, filter, now, request_rows, &rows, &error)) {
        return console_store_failure(error);
    }
    auto box = [](const char *name, const char *label, bool on) {
        return std::string("<label><input type=\"checkbox\" name=\"") + name + "\" value=\"1\"" +
               (on ? " checked" : "") + "> " + label + "</label>";
    };
    std::string body = "<form class=\"filters\" method=\"get\" action=\"/requests\"><label>State "
                       "<select name=\"state\"><option value=\"\">open</option>";
    for (const char *s : request_states) {
        body += std::string("<option value=\"") + html_text(s) + "\"" +
                (filter.state == s ? " selected" : "") + ">" + html_text(s) + "</option>";
    }
    body += "</select></label>" + box("mine", "mine", mine) +
            box("overdue", "overdue", filter.overdue) +
            box("first", "first requests", filter.first) +
            "<button type=\"submit\">Filter</button></form>";
    body += "<p class=\"note\">Every accepted registration opens a request or joins its "
            "machine's open one; each is due 48 hours after it was opened.</p>";
    body += "<table id=\"requests\"><thead><tr><th>Request</th><th>Due (UTC)</th><th>Time left"
            "</th><th>State</th><th>E-mail address</th><th>Registrations</th><th>Machine</th>"
            "<th>Owner</th><th>First</th></tr></thead><tbody>";
    for (const request_summary &r : rows) {
        // A row is overdue when it is not closed and its due time is strictly before now. A closed
        // row is never marked and its "Time left" cell stays empty.
        const bool overdue = r.state != "closed" && r.due < now;
        body += std::string("<tr") + (overdue ? " class=\"overdue\"" : "") + "><td class=\"num\">" +
                request_link(r.id) + "</td><td>" + console_time_text(r.due) + "</td><td>" +
                (r.state == "closed" ? "" : html_text(time_left(r.due, now))) + "</td><td>" +
                state_text(r) + "</td><td>" + html_text(r.email) + "</td><td class=\"num\">" +
                std::to_string(r.registrations) + "</td><td>" + console_digest_link(r.digest) +
                "</td><td>" + html_text(r.owner) + "</td><td>" + (r.first ? "first" : "") +
                "</td></tr>";
    }
    body += "</tbody></table>";
    if (rows.empty()) {
        body += "<p class=\"note\">No requests.</p>";
    }
    return console_html_reply(200, console_page_html(who, "Requests", body));
}

// The identifiers of a request record that a key can bind (no placeholders).
size_t usable_identifiers(const std::optional<std::string> &record) {
    stored_request fields;
    if (!record.has_value() || !split_stored_request(*record, &fields)) {
        return 0;
    }
    return static_cast<size_t>(std::count_if(
        console_identifying_fields.begin(), console_identifying_fields.end(), [&](size_t place) {
            return !is_placeholder_identifier(fields[place]) &&
                   fields[place].size() <= KV_KEY_MAX_IDENTIFIER_BYTES;
        }));
}

std::string key_file_name(const stored_key &k) {
    // substr takes whatever is there when the key id is shorter than 8 characters, so the file
    // name never fails to build; normally it carries the key id's first 8 hex digits.
    return "kestravonix-key-" + k.key_id.substr(0, 8) + ".txt";
}

// The e-mail that carries a key, as a mailto: link.
std::string mailto_link(const std::string &address, const stored_key &k) {
    // Only an evaluation key states its last day in the text.
    const std::string subject = std::string("Your ") + kv_product_name + " " +
                                (k.kind == "evaluation" ? "evaluation" : "product") + " key";
    std::string text = "Hello,\n\nhere is the " + std::string(kv_product_name) + " " +
                       (k.kind == "evaluation" ? "evaluation key" : "product key") +
                       " for the computer that you registered";
    if (k.kind == "evaluation") {
        text += "; it is valid up to and including " + k.last_day;
    }
    text += ".\n\nTo enter it, copy every line from the first (\"-----BEGIN\") to the last "
            "(\"-----END\") into the program's key field when it asks for the product key, or "
            "type them from paper: upper and lower case matter, line breaks do not. The key "
            "works on this computer only.\n\n" +
            k.text + "\n";
    // The address, subject and body are each URL-encoded. The body carries the full key text, so
    // the link grows with the key.
    return "mailto:" + console_url_encode(address) + "?subject=" + console_url_encode(subject) +
           "&body=" + console_url_encode(text);
}

std::string keys_table(const std::vector<stored_key> &keys, const std::string &address,
                       bool with_text) {
    // With with_text, only the first key's text is shown in full. Callers pass either a request's
    // keys or the single key just issued.
    if (keys.empty()) {
        return "<p class=\"note\">No keys.</p>";
    }
    std::string html = "<table class=\"keys\"><thead><tr><th>Key id</th><th>Kind</th>"
                       "<th>Features</th><th>Last day</th><th>Issued (UTC)</th><th>By</th>"
                       "<th>Machine</th><th>Binding</th><th></th></tr></thead><tbody>";
    for (const stored_key &k : keys) {
        std::string features;
        for (const std::string &f : k.features) {
            features += (features.empty() ? "" : ", ") + html_text(f);
        }
        html += "<tr><td class=\"digest\">" + html_text(k.key_id) + "</td><td>" +
                html_text(k.kind) + "</td><td>" + features + "</td><td>" + html_text(k.last_day) +
                "</td><td>" + html_text(k.issued_utc) + "</td><td>" + html_text(k.account) +
                "</td><td>" + console_digest_link(k.digest) + "</td><td>" +
                (k.digest_only ? "<span class=\"changed\">the digest alone</span>"
                               : "digest or two identifiers") +
                "</td><td><a class=\"download\" href=\"/key?id=" + html_text(k.key_id) +
                "\">Download</a>";
        // The e-mail link is offered only when an address is passed; the registration and machine
        // views pass "" and so never show it.
        if (!address.empty()) {
            html += " <a class=\"mailto\" href=\"" + html_text(mailto_link(address, k)) +
                    "\">E-mail it</a>";
        }
        html += "</td></tr>";
    }
    html += "</tbody></table>";
    if (with_text) {
        html += "<pre class=\"key-text\">" + html_text(keys.front().text) + "</pre>";
    }
    return html;
}

// newest_record points into registrations, so a view must not be copied or have its vector changed
// after read_request_view fills it. Copying would leave the pointer aimed at the old vector.
struct request_view {
    request_detail detail;
    std::vector<console_registration> registrations; // oldest first
    const console_registration *newest_record = nullptr;
};

bool read_request_view(console_app &app, int64_t id, request_view *out, bool *found,
                       std::string *error) {
    if (!read_request(app.store, id, &out->detail, found, error)) {
        return false;
    }
    for (int64_t r : out->detail.registration_ids) {
        console_registration row;
        bool there = false;
        if (!console_read_registration(app.store, r, &row, &there, error)) {
            return false;
        }
        // A registration id the store no longer holds is skipped silently, not treated as an
        // error.
        if (there) {
            out->registrations.push_back(std::move(row));
        }
    }
    // registrations is oldest first, so the last one holding a request record wins. newest_record
    // is thus the newest registration with a record, or null when none has one.
    for (const console_registration &r : out->registrations) {
        if (r.request_record.has_value()) {
            out->newest_record = &r;
        }
    }
    return true;
}

std::string issue_form(console_app &app, const console_visitor &who, const request_view &view,
                       const std::vector<std::string> &features) {
    std::string html = "<h2>Issue a key</h2>";
    // The checks run in order: signing key, issuer role, a record to issue from. Each failure
    // replaces the form with a note.
    if (!app.requests || !app.requests->signing) {
        return html + "<p class=\"note\" id=\"no-signing-key\">This console has no signing key: "
                      "keys are issued on the instance started with --signing-key.</p>";
    }
    console_reply refusal;
    // Only the boolean is used and the refusal reply is dropped, so a store failure during the
    // role check also shows the "not-issuer" note.
    if (!console_role_allows(app, who, console_role_issuer, &refusal)) {
        return html + "<p class=\"note\" id=\"not-issuer\">Issuing a key takes the issuer "
                      "role.</p>";
    }
    if (view.newest_record == nullptr) {
        return html + "<p class=\"note\">No registration of this request holds a request "
                      "record.</p>";
    }
    // Fewer than two usable identifiers only adds the warning; the form is still offered.
    if (usable_identifiers(view.newest_record->request_record) < 2) {
        html += "<p class=\"message\" id=\"digest-only\">This machine's record holds fewer than "
                "two usable identifiers: a key binds by the hardware digest alone, so a new "
                "disk or network adapter loses it.</p>";
    }
    html += form_start(who, "/request/key") + hidden("id", std::to_string(view.detail.summary.id)) +
            "<label>Kind <select name=\"kind\"><option value=\"product\">product key</option>"
            "<option value=\"evaluation\">evaluation key</option></select></label> "
            "<label>Last day of an evaluation key (UTC; 30 days when empty) <input type=\"date\" "
            "name=\"last_day\"></label><fieldset><legend>Features</legend>";
    for (const std::string &f : features) {
        html += "<label><input type=\"checkbox\" name=\"feature\" value=\"" + html_text(f) +
                "\"> " + html_text(f) + "</label> ";
    }
    if (features.empty()) {
        html += "<span class=\"note\">None kept (--add-key-feature NAME adds one).</span>";
    }
    // The registration named here is view.newest_record, the same one issue_post issues from when
    // it reads the view again.
    return html + "</fieldset><p>For registration " +
           console_registration_link(view.newest_record->id) +
           ".</p><button type=\"submit\">Issue the key</button></form>";
}

console_reply request_page(console_app &app, const console_visitor &who,
                           const console_form &query) {
    int64_t id = 0;
    // A malformed id and a missing request both answer 404 with the same page.
    if (!parse_id(console_field(query, "id"), &id)) {
        return console_html_reply(404, console_page_html(who, "No such request", ""));
    }
    request_view view;
    bool found = false;
    std::string error;
    std::vector<std::string> features;
    // The kept features are read even for a request that turns out not to exist; a store error in
    // either read gives the store failure page.
    if (!read_request_view(app, id, &view, &found, &error) ||
        !list_key_features(app.store, &features, &error)) {
        return console_store_failure(error);
    }
    if (!found) {
        return console_html_reply(404, console_page_html(who, "No such request", ""));
    }
    const request_summary &s = view.detail.summary;
    const time_t now = app.now();
    std::string body = "<table id=\"request\"><tbody>";
    auto row = [&](const char *label, const std::string &html) {
        body += std::string("<tr><th>") + label + "</th><td>" + html + "</td></tr>";
    };
    row("E-mail address", html_text(s.email));
    row("Opened (UTC)", console_time_text(s.opened));
    row("Due (UTC)",
        console_time_text(s.due) +
            (s.state == "closed"
                 ? ""
                 : std::string(s.due < now ? " <strong class=\"overdue\">" : " <span>") +
                       html_text(time_left(s.due, now)) + (s.due < now ? "</strong>" : "</span>")));
    row("State", "<span id=\"state\">" + state_text(s) + "</span>");
    row("Owner", "<span id=\"owner\">" + html_text(s.owner) + "</span>");
    row("First request",
        s.first ? "yes: no earlier request from this domain or this machine" : "no");
    row("Machine", console_digest_link(s.digest));
    body += "</tbody></table>";
    const std::string rid = hidden("id", std::to_string(id));
    body += "<h2>Work</h2><div class=\"actions\">";
    // When the visitor owns the request, the form releases it; otherwise it claims it.
    body += form_start(who, s.owner_id == who.session.account_id ? "/request/release"
                                                                 : "/request/claim") +
            rid + "<button type=\"submit\">" +
            (s.owner_id == who.session.account_id ? "Release" : "Claim") + "</button></form>";
    body += form_start(who, "/request/state") + rid + "<label>State <select name=\"state\">";
    for (const char *st : request_states) {
        body += std::string("<option value=\"") + html_text(st) + "\"" +
                (s.state == st ? " selected" : "") + ">" + html_text(st) + "</option>";
    }
    body += "</select></label> <label>Reason (closing) <select name=\"reason\">"
            "<option value=\"\"></option>";
    for (const char *r : request_close_reasons) {
        body += std::string("<option value=\"") + html_text(r) + "\">" + html_text(r) + "</option>";
    }
    body += "</select></label> <button type=\"submit\">Set the state</button></form>";
    body += form_start(who, "/request/note") + rid +
            "<label>Note <textarea name=\"note\" rows=\"3\" cols=\"60\" maxlength=\"" +
            std::to_string(request_note_max_bytes) +
            "\" required></textarea></label> <button type=\"submit\">Add the note</button></form>";
    // The rows come out oldest first, the order read_request_view keeps.
    body += "</div><h2>Registrations</h2>" + console_registration_rows(view.registrations);
    body += "<h2>Keys</h2>" + keys_table(view.detail.keys, s.email, true);
    body += issue_form(app, who, view, features);
    body += "<h2>Notes</h2>";
    if (view.detail.notes.empty()) {
        body += "<p class=\"note\">None.</p>";
    }
    body += "<ul id=\"notes\">";
    for (const request_note &n : view.detail.notes) {
        body += "<li><span class=\"note\">" + html_text(n.at_utc) + ", " + html_text(n.account) +
                ":</span> " + html_text(n.text) + "</li>";
    }
    body += "</ul><h2>History</h2><table id=\"history\"><thead><tr><th>Time (UTC)</th>"
            "<th>Event</th><th>Account</th><th>Detail</th></tr></thead><tbody>";
    for (const console_event &e : view.detail.history) {
        body += "<tr><td>" + html_text(e.at_utc) + "</td><td>" + html_text(e.kind) + "</td><td>" +
                html_text(e.account) + "</td><td>" + html_text(e.detail) + "</td></tr>";
    }
    body += "</tbody></table>";
    return console_html_reply(200, console_page_html(who, "Request " + std::to_string(id), body));
}

console_reply key_download(console_app &app, const console_visitor &who,
                           const console_form &query) {
    const std::string key_id = console_field(query, "id");
    stored_key key;
    bool found = false;
    std::string error;
    // The id must be exactly 2 * KV_KEY_ID_BYTES lowercase hex digits before the store is asked.
    // Upper case or any other length answers 404 straight away.
    if (key_id.size() != 2 * KV_KEY_ID_BYTES ||
        key_id.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return console_html_reply(404, console_page_html(who, "No such key", ""));
    }
    if (!read_key(app.store, key_id, &key, &found, &error)) {
        return console_store_failure(error);
    }
    if (!found) {
        return console_html_reply(404, console_page_html(who, "No such key", ""));
    }
    // The download is recorded on the key's request before the key is sent. If recording fails,
    // the key is not served.
    if (!record_request_event(app.store, key.request_id, "key download", actor_of(app, who),
                              "key " + key.key_id, &error)) {
        return console_store_failure(error);
    }
    console_reply reply = console_typed_reply(200, "text/plain; charset=utf-8", key.text);
    // content-disposition marks the reply as an attachment and names the saved file.
    reply.response.fields.emplace_back("content-disposition",
                                       "attachment; filename=\"" + key_file_name(key) + "\"");
    return reply;
}

console_reply change_reply(console_app &app, const console_visitor &who, int64_t id,
                           request_change_result result, const std::string &error) {
    (void)app;
    // A change that is done redirects back to the request's page. Not found gives 404, bad input
    // gives 400 with the rules of a valid change, and a failure gives the store failure page with
    // its error.
    switch (result) {
    case request_change_done:
        return console_redirect("/request?id=" + std::to_string(id));
    case request_change_not_found:
        return console_html_reply(404, console_page_html(who, "No such request", ""));
    case request_change_bad_input:
        return console_html_reply(
            400, console_page_html(who, "Request " + std::to_string(id),
                                   "<p class=\"message\" role=\"alert\">That change cannot be "
                                   "taken: a state needs a reason when and only when it is "
                                   "closed, and a note is 1 to " +
                                       std::to_string(request_note_max_bytes) + " bytes.</p><p>" +
                                       request_link(id) + "</p>"));
    case request_change_failed:
        break;
    }
    return console_store_failure(error);
}

// The result page of an issued key: what it binds, said plainly when by the digest alone.
console_reply issued_page(const console_visitor &who, const stored_key &key,
                          const std::string &address) {
    std::string body;
    if (key.digest_only) {
        body += "<p class=\"message\" role=\"alert\" id=\"digest-only\">This key binds by the "
                "hardware digest alone: the machine's record held fewer than two usable "
                "identifiers, so a new disk or network adapter loses it.</p>";
    }
    body += "<p>Issued " + html_text(key.kind) + " key " + html_text(key.key_id) + " for request " +
            request_link(key.request_id) + ".</p>" + keys_table({key}, address, true);
    return console_html_reply(200, console_page_html(who, "Key issued", body));
}

// Issues a key from a registration's record and stores it with request_id.
console_reply issue_and_store(console_app &app, const console_visitor &who, int64_t request_id,
                              const console_registration &from, kv_key_kind kind,
                              std::vector<std::string> features, std::optional<utc_date> last_day,
                              const std::string &address) {
    std::string error;
    key_order order;
    order.kind = kind;
    order.features = std::move(features);
    // Callers pass a registration that holds a request record; value_or("") only keeps the call
    // well-formed.
    order.request_record = from.request_record.value_or("");
    order.address = address;
    order.issued = utc_date_of(app.now());
    order.last_day = last_day;
    issued_key out;
    // When issue_key refuses, the reply is 400 with its error and nothing is stored.
    if (!issue_key(order, *app.requests->signing, &out, &error)) {
        return console_html_reply(400, console_page_html(who, "No key issued",
                                                         "<p class=\"message\" role=\"alert\">" +
                                                             html_text(error) + "</p>"));
    }
    stored_key key;
    key.key_id = out.key_id_hex;
    key.request_id = request_id;
    key.registration_id = from.id;
    key.digest = from.hardware_digest.value_or("");
    key.kind = kind == KV_KEY_KIND_EVALUATION ? "evaluation" : "product";
    key.features = order.features;
    // The last day is stored only for an evaluation key. It comes from issue_key's result, not
    // from the order, so a key ordered without one still gets the day that issue_key chose, as
    // YYYY-MM-DD (10 characters and the terminator).
    if (kind == KV_KEY_KIND_EVALUATION) {
        char day[11];
        format_utc_date(out.last_day, day);
        key.last_day = day;
    }
    key.issued_utc = console_time_text(app.now());
    key.account = who.session.account;
    key.digest_only = out.digest_only;
    key.text = out.text;
    // store_issued_key writes the key with the actor. A failure here gives the store failure page,
    // and the issued key is not shown.
    if (!store_issued_key(app.store, key, actor_of(app, who), &error)) {
        return console_store_failure(error);
    }
    return issued_page(who, key, address);
}

// Whether this console may issue for who; *refusal otherwise.
bool may_issue(console_app &app, const console_visitor &who, console_reply *refusal) {
    // The role is checked before the signing key, so a viewer on a console without a key is told
    // about the role. issue_form checks in the other order.
    if (!console_role_allows(app, who, console_role_issuer, refusal)) {
        return false;
    }
    if (!app.requests || !app.requests->signing) {
        *refusal = console_refused("This console has no signing key: keys are issued on the "
                                   "instance started with --signing-key.");
        return false;
    }
    return true;
}

console_reply issue_post(console_app &app, const console_visitor &who, const console_form &form) {
    console_reply refusal;
    if (!may_issue(app, who, &refusal)) {
        return refusal;
    }
    int64_t id = 0;
    if (!parse_id(console_field(form, "id"), &id)) {
        return console_html_reply(404, console_page_html(who, "No such request", ""));
    }
    request_view view;
    bool found = false;
    std::string error;
    std::vector<std::string> known;
    if (!read_request_view(app, id, &view, &found, &error) ||
        !list_key_features(app.store, &known, &error)) {
        return console_store_failure(error);
    }
    // A request none of whose registrations holds a record answers 404 as well, since there is
    // nothing to issue from.
    if (!found || view.newest_record == nullptr) {
        return console_html_reply(404, console_page_html(who, "No such request", ""));
    }
    auto bad = [&](const std::string &why) {
        return console_html_reply(400, console_page_html(who, "No key issued",
                                                         "<p class=\"message\" role=\"alert\">" +
                                                             html_text(why) + "</p><p>" +
                                                             request_link(id) + "</p>"));
    };
    const std::string kind = console_field(form, "kind");
    if (kind != "product" && kind != "evaluation") {
        return bad("A key is a product key or an evaluation key.");
    }
    std::vector<std::string> features;
    // Each feature must be one the store keeps; the first unknown one refuses the whole form.
    // Repeats are dropped and first order is kept: feature=a, feature=b, feature=a gives [a, b].
    const auto [from, to] = form.equal_range("feature");
    for (auto it = from; it != to; ++it) {
        if (std::find(known.begin(), known.end(), it->second) == known.end()) {
            return bad("No such feature: " + it->second);
        }
        if (std::find(features.begin(), features.end(), it->second) == features.end()) {
            features.push_back(it->second);
        }
    }
    std::optional<utc_date> last_day;
    // An empty last_day leaves it unset. A non-empty one is refused on a product key, or when it
    // does not parse as a date.
    const std::string day = console_field(form, "last_day");
    if (!day.empty()) {
        utc_date d{};
        if (kind != "evaluation" || !parse_utc_date(day, true, &d)) {
            return bad("A last day is a date (YYYY-MM-DD), for an evaluation key only.");
        }
        last_day = d;
    }
    // The key is bound from the newest registration that holds a record and mailed to the
    // request's address.
    return issue_and_store(app, who, id, *view.newest_record,
                           kind == "evaluation" ? KV_KEY_KIND_EVALUATION : KV_KEY_KIND_PRODUCT,
                           std::move(features), last_day, view.detail.summary.email);
}

// The keys of a machine: those of every request that holds one of its registrations, under its
// digest or agreeing with it.
bool machine_keys(console_app &app, const console_machine &machine, std::vector<stored_key> *out,
                  std::string *error) {
    // Registrations in own and in others are both followed to their requests. The set keeps each
    // request once, so a request shared by several registrations lists its keys once. Request ids
    // of 0 or below mean the registration has none.
    std::set<int64_t> requests;
    for (const auto *rows : {&machine.own, &machine.others}) {
        for (const console_registration &r : *rows) {
            int64_t request_id = 0;
            if (!request_of_registration(app.store, r.id, &request_id, error)) {
                return false;
            }
            if (request_id > 0) {
                requests.insert(request_id);
            }
        }
    }
    out->clear();
    for (int64_t request_id : requests) {
        std::vector<stored_key> keys;
        if (!list_keys(app.store, key_owner::request, std::to_string(request_id), &keys, error)) {
            return false;
        }
        out->insert(out->end(), keys.begin(), keys.end());
    }
    // Newest first: issued_utc is compared as text, and ties go to the larger key_id. Callers rely
    // on front() being the newest key.
    std::sort(out->begin(), out->end(), [](const stored_key &a, const stored_key &b) {
        return a.issued_utc != b.issued_utc ? a.issued_utc > b.issued_utc : a.key_id > b.key_id;
    });
    return true;
}

// Relies on machine.own being newest first, so the first registration found with a record is the
// newest such one; null when none has one.
const console_registration *newest_with_record(const console_machine &machine) {
    const auto found =
        std::find_if(machine.own.begin(), machine.own.end(), // newest first
                     [](const console_registration &r) { return r.request_record.has_value(); });
    return found != machine.own.end() ? &*found : nullptr;
}

// A digest here is exactly 64 lowercase hex characters; anything else is answered as an unknown
// machine.
bool is_digest(const std::string &digest) {
    return digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string::npos;
}

console_reply reissue_post(console_app &app, const console_visitor &who, const console_form &form) {
    console_reply refusal;
    if (!may_issue(app, who, &refusal)) {
        return refusal;
    }
    const std::string digest = console_field(form, "digest");
    if (!is_digest(digest)) {
        return console_html_reply(404, console_page_html(who, "No such machine", ""));
    }
    console_machine machine;
    std::vector<stored_key> keys;
    std::string error;
    if (!console_read_machine(app.store, digest, 200, &machine, &error) ||
        !machine_keys(app, machine, &keys, &error)) {
        return console_store_failure(error);
    }
    const console_registration *from = newest_with_record(machine);
    // A key is issued again only when there is a record to issue from and the newest key was
    // issued for another digest. With no key, or a newest key already for this digest, the reply
    // is 400.
    if (from == nullptr || keys.empty() || keys.front().digest == digest) {
        return console_html_reply(
            400, console_page_html(who, "No key issued",
                                   "<p class=\"message\">This machine has no key of an earlier "
                                   "digest to issue again.</p>"));
    }
    const stored_key &old = keys.front();
    int64_t request_id = 0;
    if (!request_of_registration(app.store, from->id, &request_id, &error)) {
        return console_store_failure(error);
    }
    // The new key goes to the request of the registration it is issued from; when that
    // registration has none, it goes to the old key's request.
    request_id = request_id > 0 ? request_id : old.request_id;
    request_detail request;
    bool found = false;
    if (!read_request(app.store, request_id, &request, &found, &error)) {
        return console_store_failure(error);
    }
    // An evaluation key keeps its last day while it lasts; a new period starts after it.
    std::optional<utc_date> last_day;
    utc_date old_last{};
    char today[11];
    format_utc_date(utc_date_of(app.now()), today);
    // The two YYYY-MM-DD texts compare in date order, and a last day equal to today still counts
    // as lasting. A last day already past leaves last_day unset, so issue_key starts a new period.
    if (old.kind == "evaluation" && old.last_day >= today &&
        parse_utc_date(old.last_day, true, &old_last)) {
        last_day = old_last;
    }
    // The reissue event is written before the key is issued, so it stays in the history even when
    // issue_and_store then answers 400.
    if (!record_request_event(app.store, request_id, "key reissue", actor_of(app, who),
                              "key " + old.key_id + " again for digest " + digest, &error)) {
        return console_store_failure(error);
    }
    return issue_and_store(app, who, request_id, *from,
                           old.kind == "evaluation" ? KV_KEY_KIND_EVALUATION : KV_KEY_KIND_PRODUCT,
                           old.features, last_day,
                           found ? request.summary.email : from->email.value_or(""));
}

} // namespace

console_request_desk::~console_request_desk() {
    // Stopping here means a desk is never destroyed while its thread still runs or its connection
    // is open.
    stop_request_intake(this);
}

void stop_request_intake(console_request_desk *desk) {
    {
        // stopping is set under lock so that the thread's wait predicate, which reads it under the
        // same lock, cannot miss it.
        const std::lock_guard<std::mutex> hold(desk->lock);
        desk->stopping = true;
    }
    desk->wake.notify_all();
    // The thread is joined before intake_db is closed, because the thread may be using that
    // connection right up to its last round.
    if (desk->intake.joinable()) {
        desk->intake.join();
    }
    const std::lock_guard<std::mutex> hold(desk->intake_lock);
    console_db_close(desk->intake_db);
    desk->intake_db = nullptr;
}

void start_request_intake(console_request_desk *desk, const std::string &target) {
    // target is set before the thread starts, since take_in_at_desk opens the connection from it.
    desk->target = target;
    desk->intake = std::thread([desk] {
        // The first intake runs at once. Each round drops desk->lock while taking in, so stopping
        // and the counts are not held up by intake, then waits request_intake_seconds or until
        // stopping is set.
        std::unique_lock<std::mutex> hold(desk->lock);
        while (!desk->stopping) {
            hold.unlock();
            std::string error;
            // The thread uses the real clock, not app.now.
            if (!take_in_at_desk(desk, time(nullptr), &error)) {
                log_line("request intake failed: " + error);
            }
            hold.lock();
            desk->wake.wait_for(hold, std::chrono::seconds(request_intake_seconds),
                                [desk] { return desk->stopping; });
        }
    });
}

bool request_counts(console_request_desk *desk, console_store *store, time_t now, int64_t *open,
                    int64_t *overdue) {
    // desk->lock is held during count_requests, so concurrent metric reads wait for one count, not
    // run their own.
    const std::lock_guard<std::mutex> hold(desk->lock);
    // The cache is refreshed when nothing was counted yet, when it is request_intake_seconds old
    // or older, or when the clock went backwards. With an interval of 30 and counted_at 1000, now
    // 1029 reuses the cache and now 1030 counts again.
    if (!desk->counted || now - desk->counted_at >= request_intake_seconds ||
        now < desk->counted_at) {
        std::string error;
        if (!count_requests(store, now, &desk->open, &desk->overdue, &error)) {
            log_line("request counts failed: " + error);
            // On failure the outputs are not touched and counted_at is left as it was, so the next
            // call tries again.
            return false;
        }
        desk->counted = true;
        desk->counted_at = now;
    }
    *open = desk->open;
    *overdue = desk->overdue;
    return true;
}

void add_request_metrics(metrics_registry *registry, console_request_desk *desk,
                         console_store *store) {
    // The result of request_counts is ignored; on failure open and overdue stay 0, so the gauge
    // reads 0. Both gauges share the desk's cache, so one scrape counts at most once.
    auto read = [desk, store](bool want_overdue) {
        int64_t open = 0;
        int64_t overdue = 0;
        request_counts(desk, store, time(nullptr), &open, &overdue);
        return static_cast<double>(want_overdue ? overdue : open);
    };
    registry->add_gauge_function("kv_requests_open",
                                 "Requests not closed (the store's, read at most every 30 s).",
                                 [read] { return read(false); });
    registry->add_gauge_function(
        "kv_requests_overdue",
        "Requests not closed past their 48 hours (the store's, read at most every 30 s).",
        [read] { return read(true); });
}

bool console_role_allows(console_app &app, const console_visitor &who, console_role role,
                         console_reply *refusal) {
    console_role has = console_role_viewer;
    std::string error;
    // A read that fails with an empty error means the account no longer exists, and the reply
    // refuses it. A read that fails with an error gives the store failure page.
    if (!console_account_role(app.store, who.session.account_id, &has, &error)) {
        *refusal =
            error.empty() ? console_refused("This account is gone.") : console_store_failure(error);
        return false;
    }
    // Roles are compared as ordered values, so a role at or above the one asked for passes.
    if (has < role) {
        *refusal = console_refused(std::string("This takes the role ") + console_role_name(role) +
                                   "; this account is " + console_role_name(has) + ".");
        return false;
    }
    return true;
}

// nullopt tells the caller that the path is not one of these pages.
std::optional<console_reply> console_requests_get(console_app &app, const console_visitor &who,
                                                  const std::string &path,
                                                  const console_form &query) {
    if (path == "/requests") {
        return requests_page(app, who, query);
    }
    if (path == "/request") {
        return request_page(app, who, query);
    }
    if (path == "/key") {
        return key_download(app, who, query);
    }
    return std::nullopt;
}

std::optional<console_reply> console_requests_post(console_app &app, const console_visitor &who,
                                                   const std::string &path,
                                                   const console_form &form) {
    // The two issuing paths check the issuer role and the signing key inside their handlers; the
    // four change paths below need the staff role.
    if (path == "/request/key") {
        return issue_post(app, who, form);
    }
    if (path == "/machine/reissue") {
        return reissue_post(app, who, form);
    }
    if (path != "/request/claim" && path != "/request/release" && path != "/request/state" &&
        path != "/request/note") {
        return std::nullopt;
    }
    console_reply refusal;
    // The role is checked before the id is parsed, so an account without the role is refused even
    // when the id is malformed.
    if (!console_role_allows(app, who, console_role_staff, &refusal)) {
        return refusal;
    }
    int64_t id = 0;
    if (!parse_id(console_field(form, "id"), &id)) {
        return console_html_reply(404, console_page_html(who, "No such request", ""));
    }
    std::string error;
    request_change_result result = request_change_failed;
    const request_actor actor = actor_of(app, who);
    if (path == "/request/claim" || path == "/request/release") {
        result = claim_request(app.store, id, path == "/request/claim", actor, &error);
    } else if (path == "/request/state") {
        result = set_request_state(app.store, id, console_field(form, "state"),
                                   console_field(form, "reason"), actor, &error);
    } else {
        result = add_request_note(app.store, id, console_field(form, "note"), actor, &error);
    }
    return change_reply(app, who, id, result, error);
}

// A store failure is logged, and a short message stands in for the section so the registration
// page still renders. Keys are listed without their text or a mail link.
std::string console_registration_requests_html(console_app &app, int64_t registration_id) {
    int64_t request_id = 0;
    std::vector<stored_key> keys;
    std::string error;
    if (!request_of_registration(app.store, registration_id, &request_id, &error) ||
        !list_keys(app.store, key_owner::registration, std::to_string(registration_id), &keys,
                   &error)) {
        log_line("registration keys: " + error);
        return "<p class=\"message\">The store cannot answer for its request now.</p>";
    }
    std::string html = "<h2>Request</h2><p>";
    html += request_id > 0 ? "Request " + request_link(request_id) + "."
                           : "<span class=\"note\">None.</span>";
    return html + "</p><h2>Keys issued from it</h2>" + keys_table(keys, "", false);
}

std::string console_machine_keys_html(console_app &app, const console_visitor &who,
                                      const std::string &digest, const console_machine &machine) {
    std::vector<stored_key> keys;
    std::string error;
    if (!machine_keys(app, machine, &keys, &error)) {
        log_line("machine keys: " + error);
        return "<p class=\"message\">The store cannot answer for its keys now.</p>";
    }
    std::string html = "<h2>Keys of this machine</h2>" + keys_table(keys, "", false);
    // The reissue offer appears only when the newest key's digest differs from this one and a
    // registration with a record exists, the same conditions reissue_post checks. The issuer role
    // is checked only when the form is posted.
    if (!keys.empty() && keys.front().digest != digest && newest_with_record(machine) != nullptr) {
        html += "<p>The newest key was issued for the digest " +
                console_digest_link(keys.front().digest) + ": the machine has moved since.</p>";
        if (app.requests && app.requests->signing) {
            html += form_start(who, "/machine/reissue") + hidden("digest", digest) +
                    "<button type=\"submit\">Issue the key again for this machine</button></form>";
        } else {
            html += "<p class=\"note\">This console has no signing key: keys are issued on the "
                    "instance started with --signing-key.</p>";
        }
    }
    return html;
}
