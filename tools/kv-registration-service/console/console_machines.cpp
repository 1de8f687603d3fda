/*
 * Groups registrations into machines with a union-find held in memory. Each digest and each
 * non-placeholder identifying value is a node, and every row joins its digest to its values, so
 * digests that share a value anywhere end up under one root. refresh reads the store from a little
 * below the highest id seen, skips ids it already counted, and regroups the roots into sorted
 * summaries only when something was added. console_list_machines and console_warm_machine_index
 * each hold the index's lock across a whole refresh, so page requests wait for one another and for
 * the warm-up. render_machines_body turns one page of summaries into HTML.
 */
#include "console_machines.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "console_html.h"
#include "console_records.h"

namespace {

// What the index keeps of one digest.
struct digest_facts {
    std::string digest;
    // Zero until add counts the digest's first row, which add uses to seed both times from that
    // row.
    int64_t registrations = 0;
    std::string first_seen;
    std::string last_seen;
    int64_t newest_id = 0;
    // The identifiers last joined to it: most rows of a digest repeat them, and are not
    // looked up again.
    std::vector<std::string> joined;
};

} // namespace

// Every member is read and written under lock; both functions below take it before refresh.
struct console_machine_index {
    std::mutex lock;
    // Union-find over nodes: digests and identifying values alike.
    std::vector<int> parent;
    // Digest text to its node; value_node's keys draw from the same numbering, so a digest and a
    // value can be joined.
    std::unordered_map<std::string, int> digest_node;
    std::unordered_map<std::string, int> value_node; // field place, '\0', value
    std::unordered_map<int, digest_facts> facts;     // by digest node
    // The highest row id counted so far; refresh starts machine_index_recheck_ids below it.
    int64_t highest_id = 0;
    std::vector<int64_t> recent_ids; // the ids read above highest_id - recheck, sorted
    bool grouped = false;            // machines below is up to date
    std::vector<console_machine_summary> machines;

    // A key seen for the first time gets the next free index and is its own parent, a set of one;
    // e.g. with four nodes, a new key becomes node 4 and parent[4] is 4.
    int node_of(std::unordered_map<std::string, int> *nodes, const std::string &key) {
        const auto [it, added] = nodes->try_emplace(key, static_cast<int>(parent.size()));
        if (added) {
            parent.push_back(it->second);
        }
        return it->second;
    }
    // Path halving: each step points the node at its grandparent, so later walks from it are
    // shorter while the sets stay as they are.
    int root(int node) {
        while (parent[node] != node) {
            parent[node] = parent[parent[node]];
            node = parent[node];
        }
        return node;
    }
    // The lower index becomes the root, so a set's root is always its lowest node, whatever the
    // order of the joins.
    void join(int a, int b) {
        a = root(a);
        b = root(b);
        if (a != b) {
            parent[std::max(a, b)] = std::min(a, b);
        }
    }

    // Counts one row into its digest's facts and joins the digest to each identifying value it
    // carries; the times are compared as strings, as group compares them.
    void add(const console_identity_row &r) {
        const int d = node_of(&digest_node, r.digest);
        digest_facts &f = facts[d];
        if (f.registrations == 0) {
            f.digest = r.digest;
            f.first_seen = r.received_utc;
            f.last_seen = r.received_utc;
        }
        ++f.registrations;
        f.first_seen = std::min(f.first_seen, r.received_utc);
        f.last_seen = std::max(f.last_seen, r.received_utc);
        f.newest_id = std::max(f.newest_id, r.id);
        // A row with the same identifiers as the last one joined for this digest would only repeat
        // joins already made, so only its counts are taken.
        if (f.joined == r.identifiers) {
            return;
        }
        f.joined = r.identifiers;
        for (size_t i = 0; i < r.identifiers.size(); ++i) {
            const std::string &value = r.identifiers[i];
            // Empty and placeholder values are not joined, or every machine sharing such a value
            // would fall into one group.
            if (value.empty() || is_placeholder_identifier(value)) {
                continue;
            }
            // The field's place leads the key, so one value in two different fields makes two
            // nodes; e.g. place 2 and value ABC give "2", a zero byte, then "ABC".
            std::string key(1, static_cast<char>('0' + i));
            key += '\0';
            key += value;
            join(d, node_of(&value_node, key));
        }
    }

    // Rebuilds every summary from scratch: each digest's facts are added into the entry of its
    // root, then the entries are sorted.
    void group() {
        std::unordered_map<int, console_machine_summary> by_root;
        std::unordered_map<int, int64_t> newest_of_root;
        for (const auto &[node, f] : facts) {
            console_machine_summary &m = by_root[root(node)];
            // A new entry has no times yet, so its first digest seeds them before min and max run.
            if (m.digests == 0) {
                m.first_seen = f.first_seen;
                m.last_seen = f.last_seen;
            }
            ++m.digests;
            m.registrations += f.registrations;
            m.first_seen = std::min(m.first_seen, f.first_seen);
            m.last_seen = std::max(m.last_seen, f.last_seen);
            // The newest digest is the one holding the highest row id among the machine's digests.
            if (f.newest_id > m.newest_id) {
                m.newest_id = f.newest_id;
                m.newest_digest = f.digest;
            }
        }
        machines.clear();
        machines.reserve(by_root.size());
        for (auto &[node, m] : by_root) {
            machines.push_back(std::move(m));
        }
        // Last seen descending; on equal times the higher newest_id comes first.
        std::sort(machines.begin(), machines.end(), [](const auto &a, const auto &b) {
            return a.last_seen != b.last_seen ? a.last_seen > b.last_seen
                                              : a.newest_id > b.newest_id;
        });
        grouped = true;
    }

    // False with *error when the store fails; true when it read to the end or stop was set.
    bool refresh(console_store *store, std::string *error,
                 const std::atomic<bool> *stop = nullptr) {
        // Reading starts below highest_id so that rows of lower ids that commit late are still
        // found; e.g. highest_id 5000 reads from 4000, and 300 reads from 0.
        const int64_t from = std::max<int64_t>(highest_id - machine_index_recheck_ids, 0);
        // Only this sorted prefix is searched: ids pushed during the read are appended unsorted
        // after it.
        const size_t known = recent_ids.size();
        bool added = false;
        if (!console_each_identity(
                store, from,
                [&](const console_identity_row &r) {
                    // Returning false asks console_each_identity to stop reading.
                    if (stop != nullptr && stop->load()) {
                        return false;
                    }
                    // An id of the window that was already counted is passed over, so its
                    // registration is not counted twice.
                    if (std::binary_search(recent_ids.begin(), recent_ids.begin() + known, r.id)) {
                        return true;
                    }
                    add(r);
                    added = true;
                    highest_id = std::max(highest_id, r.id);
                    // Only ids above from are remembered; they are the ones a later read may meet
                    // again.
                    if (r.id > from) {
                        recent_ids.push_back(r.id);
                    }
                    return true;
                },
                error)) {
            return false;
        }
        std::sort(recent_ids.begin(), recent_ids.end());
        // The window keeps the ids at or above highest_id - machine_index_recheck_ids after this
        // read; e.g. highest_id 6200 keeps ids from 5200 on.
        const auto keep = std::lower_bound(recent_ids.begin(), recent_ids.end(),
                                           highest_id - machine_index_recheck_ids);
        recent_ids.erase(recent_ids.begin(), keep);
        // When stop cut the read short, group is skipped and grouped stays false, so the next
        // refresh regroups even if it adds nothing.
        grouped = grouped && !added;
        if (!grouped && (stop == nullptr || !stop->load())) {
            group();
        }
        return true;
    }
};

std::shared_ptr<console_machine_index> make_console_machine_index() {
    return std::make_shared<console_machine_index>();
}

// out is cleared first, so it is empty after a store failure; an offset at or past the end gives
// an empty out with total still set.
bool console_list_machines(console_machine_index *index, console_store *store, size_t offset,
                           size_t limit, std::vector<console_machine_summary> *out, size_t *total,
                           std::string *error) {
    out->clear();
    const std::lock_guard<std::mutex> hold(index->lock);
    if (!index->refresh(store, error)) {
        return false;
    }
    *total = index->machines.size();
    // Copies at most limit summaries; e.g. offset 200, limit 200 and 450 machines give the 200
    // from place 200 on.
    for (size_t i = offset; i < index->machines.size() && out->size() < limit; ++i) {
        out->push_back(index->machines[i]);
    }
    return true;
}

void console_warm_machine_index(console_machine_index *index, console_store *store,
                                const std::atomic<bool> &stop) {
    const std::lock_guard<std::mutex> hold(index->lock);
    // A failure here leaves the index as far as it read; the next console_list_machines reads
    // again and reports it.
    std::string ignored;
    index->refresh(store, &ignored, &stop);
}

// newest is searched by id for each machine; one whose row is not there gets blank e-mail, owner,
// host and client cells.
std::string render_machines_body(const std::vector<console_machine_summary> &machines,
                                 const std::vector<console_registration> &newest, size_t total,
                                 size_t page_number, size_t page_rows) {
    std::string html = "<p>" + count_of(static_cast<int64_t>(total), "machine", "machines") +
                       ", the most recently seen first (times in UTC), each with the e-mail "
                       "address, names and client address of its newest registration. A machine "
                       "is every digest that the machine view joins, from one to the next.</p>";
    html += "<table class=\"machines\"><thead><tr><th>Machine</th><th>Digests</th>"
            "<th>Registrations</th><th>First seen</th><th>Last seen</th><th>E-mail address</th>"
            "<th>Owner</th><th>Host name</th><th>Client address</th></tr></thead><tbody>";
    for (const console_machine_summary &m : machines) {
        const auto row = std::find_if(newest.begin(), newest.end(),
                                      [&](const auto &r) { return r.id == m.newest_id; });
        std::string email;
        std::string owner;
        std::string host;
        std::string client;
        if (row != newest.end()) {
            email = html_text(row->email.value_or(""));
            client = html_text(row->client_address);
            stored_marketing fields;
            if (row->marketing_record.has_value() &&
                split_stored_marketing(*row->marketing_record, &fields)) {
                owner = html_text(fields[marketing_field_owner]);
                host = html_text(fields[marketing_field_host]);
            }
        }
        html += "<tr><td>" + short_digest_link(m.newest_digest) + "</td><td class=\"num\">" +
                std::to_string(m.digests) + "</td><td class=\"num\">" +
                std::to_string(m.registrations) + "</td><td class=\"when\">" +
                html_text(m.first_seen) + "</td><td class=\"when\">" + html_text(m.last_seen) +
                "</td><td>" + email + "</td><td>" + owner + "</td><td class=\"host\">" + host +
                "</td><td>" + client + "</td></tr>";
    }
    html += "</tbody></table>";
    if (machines.empty()) {
        html += "<p class=\"note\">No machines.</p>";
    }
    if (page_number > 0) {
        html += "<p><a rel=\"prev\" href=\"/machines?page=" + std::to_string(page_number - 1) +
                "\">More recently seen machines</a></p>";
    }
    // A next link appears while machines remain past this page; e.g. 450 machines at 200 a page:
    // page 0 (200) and page 1 (400) link on, page 2 (600) does not.
    if ((page_number + 1) * page_rows < total) {
        html += "<p><a rel=\"next\" href=\"/machines?page=" + std::to_string(page_number + 1) +
                "\">Machines seen earlier</a></p>";
    }
    return html;
}
