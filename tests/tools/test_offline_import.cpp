// Importing offline request files with the service's --import, into SQLite and into
// PostgreSQL (the cluster in KV_TEST_PG_URI): the file the real program writes, joined to the
// online rows of its machine; and files as mail delivers them (twice, with CR LF line ends,
// renamed, cut, damaged), each refusal checked against what ucid-open itself says of the file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "console_store.h"
#include "postgres_fixture.h"
#include "sealing_fixture.h"
#include "service_database.h"
#include "service_fixture.h"
#include "tool_processes.h"

namespace {

namespace fs = std::filesystem;

const std::string program = KV_E2E_PROGRAM;
const std::string ucid_open = KV_UCID_OPEN_BINARY;
const std::string cert_dir = KV_TEST_CERT_DIR;

constexpr time_t sealed_at = 1797408000; // 2026-12-16T08:00:00Z

std::string crlf_of(const std::string &text) {
    std::string out;
    for (const char c : text) {
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return out + "\r\n";
}

// The output with each row number after "(row " replaced by "#": PostgreSQL's ids have gaps.
std::string without_ids(const std::string &text) {
    std::string out;
    size_t at = 0;
    while (true) {
        const size_t found = text.find("(row ", at);
        out += text.substr(at, found == std::string::npos ? found : found + 5 - at);
        if (found == std::string::npos) {
            return out;
        }
        at = text.find_first_not_of("0123456789", found + 5);
        out += "#";
    }
}

void write_file(const fs::path &path, const std::string &content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Every listed row as its fields by name (from --list --json).
std::vector<std::map<std::string, std::string>> listed(const std::string &target) {
    const proc::result r = proc::run(load::service_binary, {"--list", "--json", "--db", target});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::map<std::string, std::string>> rows;
    size_t start = 0;
    while (start < r.out.size()) {
        const size_t end = r.out.find('\n', start);
        const std::string line = r.out.substr(start, end - start);
        start = end + 1;
        std::map<std::string, std::string> row;
        for (const char *name :
             {"id", "source", "client_address", "verdict", "reason", "email", "hardware_digest",
              "request_record", "marketing_record", "sealing_date", "missing_units", "replay_of"}) {
            row[name] = load::field(line, name);
        }
        rows.push_back(row);
    }
    return rows;
}

class OfflineImport : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("kv-import-" + std::to_string(getpid()) + "-" +
               std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + GetParam());
        fs::remove_all(dir);
        fs::create_directories(dir / "run");
        if (std::string(GetParam()) == "postgres") {
            if (pg::server_uri().empty()) {
                GTEST_SKIP() << "KV_TEST_PG_URI is not set (scripts/test.sh starts a cluster)";
            }
            std::string error;
            pg::create_database("import", &database, &error);
            ASSERT_TRUE(error.empty()) << error;
            target = database.uri;
        } else {
            target = (dir / "registrations.sqlite").string();
        }
    }
    void TearDown() override {
        fs::remove_all(dir);
    }
    proc::result import(std::vector<std::string> args) {
        args.insert(args.begin(), {"--db", target});
        return proc::run(load::service_binary, args);
    }

    fs::path dir;
    pg::database database;
    std::string target;
};

// The program, refused online (a free-mail address in capitals), leaves its file; imported
// from the business address the customer then mails from, it is one more row of the same
// machine, with the same records as the online rows, and a copy that mail turned into CR LF
// lines is a replay of it.
TEST_P(OfflineImport, FileTheProgramWroteJoinsItsMachinesOnlineRows) {
    proc::service service =
        proc::start_service(load::service_binary, {"--cert", cert_dir + "/server.pem", "--key",
                                                   cert_dir + "/server-key.pem", "--db", target});
    ASSERT_GT(service.pid, 0) << "the service did not start";
    const proc::result run =
        proc::run(program, {}, "someone@GMAIL.COM\ny\n\n", (dir / "run").string(),
                  {"KV_E2E_ENDPOINT=" + service.url, "KV_E2E_CA_FILE=" + cert_dir + "/ca.pem"});
    EXPECT_EQ(proc::stop_service(&service).exit_code, 0);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    fs::path file;
    for (const auto &entry : fs::directory_iterator(dir / "run")) {
        file = entry.path();
    }
    ASSERT_EQ(file.filename().string().rfind("UCID_", 0), 0u) << "no offline request file";
    std::ifstream in(file, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    const fs::path mailed = dir / "mail" / file.filename();
    write_file(mailed, crlf_of(content));

    const proc::result first = import({"--import", file.string(), "--sender", "it@keller.de"});
    EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
    const proc::result again = import({"--import", mailed.string(), "--sender", "it@keller.de"});
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;

    const auto rows = listed(target);
    ASSERT_EQ(rows.size(), 4u);
    const std::string id = rows[2].at("id");
    EXPECT_NE(first.out.find(": stored (row " + id + "), verdict 1\n"), std::string::npos)
        << first.out;
    EXPECT_NE(again.out.find(": replay of (row " + id +
                             "), verdict 1\n0 stored, 1 replays, 0 "
                             "refused\n"),
              std::string::npos)
        << again.out;
    EXPECT_EQ(rows[1].at("source"), "online");
    EXPECT_EQ(rows[1].at("verdict"), "-2");
    const auto &offline = rows[2];
    EXPECT_EQ(offline.at("source"), "offline");
    EXPECT_EQ(offline.at("email"), "it@keller.de");
    EXPECT_EQ(offline.at("client_address"), "");
    EXPECT_EQ(offline.at("missing_units"), "") << "the program's records are whole";
    EXPECT_EQ(offline.at("sealing_date"), rows[1].at("sealing_date"));
    EXPECT_EQ(offline.at("hardware_digest").size(), 64u);
    for (const char *column : {"hardware_digest", "request_record", "marketing_record"}) {
        EXPECT_EQ(offline.at(column), rows[1].at(column)) << column;
    }
    EXPECT_EQ(rows[3].at("source"), "offline");
    EXPECT_EQ(rows[3].at("replay_of"), id);
    EXPECT_EQ(rows[3].at("email"), "") << "a replay keeps no content";

    // Both imports are in the console's events, with their counts and never the sender.
    std::string error;
    console_store *console = open_console_store(target.c_str(), 1, &error);
    ASSERT_NE(console, nullptr) << error;
    std::vector<console_event> events;
    EXPECT_TRUE(console_list_events(console, 10, &events, &error)) << error;
    close_console_store(console);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "import");
    EXPECT_EQ(events[0].detail, "0 stored, 1 replays, 0 refused");
    EXPECT_EQ(events[1].detail, "1 stored, 0 replays, 0 refused");
    EXPECT_EQ(events[1].account, "(command line)");
}

// Files as mail, customers and damage deliver them, imported one command after the other into
// one store. Each refusal names ucid-open's exit code for the file, which ucid-open must give.
TEST_P(OfflineImport, FilesAsMailDeliversThem) {
    const auto sealed = [](std::u16string_view board_maker, std::u16string_view owner) {
        return fixture::offline_file(fixture::seal(fixture::request_record(board_maker),
                                                   fixture::marketing_record(sealed_at, owner),
                                                   sealed_at));
    };
    const std::string good = sealed(u"Board Works Ltd.", u"M. Keller");
    std::string damaged = good;
    damaged[60] = damaged[60] == 'A' ? 'B' : 'A'; // inside the hardware digest
    const std::string cut = sealed(std::u16string(130, u'B'), u"M. Keller");
    const size_t cut_units = fixture::request_record(std::u16string(130, u'B')).size();
    // Cut records whose values before the cut fail the service's checks.
    const std::u16string digest_part =
        u"KESTRAVONIX/C#0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef#";
    const auto cut_file_of = [&](const std::u16string &after_digest) {
        return fixture::offline_file(fixture::seal(
            digest_part + after_digest, fixture::marketing_record(sealed_at), sealed_at));
    };
    const std::string long_value =
        cut_file_of(std::u16string(256, u'P') + u"#" + std::u16string(100, u'x') + u"#");
    const std::string empty_product = cut_file_of(u"#" + std::u16string(400, u'x') + u"#");
    const std::string name = "UCID_20261216.txt";
    const fs::path good_file = dir / "a" / name;
    const fs::path crlf_file = dir / "b" / name;
    const fs::path damaged_file = dir / "c" / name;
    const fs::path other_file = dir / "d" / name;
    const fs::path renamed_file = dir / "request-from-customer.txt";
    const fs::path cut_file = dir / "e" / name;
    write_file(good_file, good);
    write_file(crlf_file, crlf_of(good));
    write_file(damaged_file, damaged);
    write_file(other_file, sealed(u"Board Works Ltd.", u"J. Keller"));
    write_file(renamed_file, sealed(u"Board Works Ltd.", u"A. Keller"));
    write_file(cut_file, cut);
    write_file(dir / "f" / name, long_value);
    write_file(dir / "g" / name, empty_product);
    const std::string business = "ops@keller-werkzeuge.de";

    struct step {
        std::vector<std::string> args;
        int exit_code;
        std::vector<std::string> out; // each must be in the output (standard output and error)
        size_t rows;                  // rows stored after the step
    };
    const std::string missing = std::to_string(cut_units - 384) + " units missing";
    const step steps[] = {
        // The same file twice, and its CR LF copy: one row, two replays.
        {{"--import", good_file.string(), crlf_file.string(), good_file.string(), "--sender",
          business},
         0,
         {"a/" + name + ": stored (row #), verdict 1\n",
          "b/" + name + ": replay of (row #), verdict 1\n", "1 stored, 2 replays, 0 refused\n"},
         3},
        // Judged, not stored.
        {{"--import", other_file.string(), "--sender", business, "--check"},
         0,
         {": can be stored, verdict 1\n", "1 can be stored, 0 refused\n"},
         3},
        // A damaged file is refused, the sound one beside it stored.
        {{"--import", damaged_file.string(), other_file.string(), "--sender", business},
         3,
         {"c/" + name + ": refused (ucid-open exit code 6; the request record is damaged",
          "hardware digest digits", "d/" + name + ": stored (row #), verdict 1\n",
          "1 stored, 0 replays, 1 refused\n"},
         4},
        // A renamed file: its date from --date only; a free-mail sender gives -2.
        {{"--import", renamed_file.string(), "--sender", "someone@gmail.com"},
         3,
         {"refused (ucid-open exit code 1; the file name does not tell the sealing date"},
         4},
        {{"--import", renamed_file.string(), "--sender", "someone@GMAIL.com", "--date",
          "2026-12-16"},
         0,
         {": stored (row #), verdict -2\n"},
         5},
        {{"--import", good_file.string(), "--sender", business, "--date", "2001-01-01"},
         3,
         {"refused (ucid-open exit code 4; the sealing key of 2001-01-01 does not open"},
         5},
        // A record longer than the file carries is stored as far as it goes.
        {{"--import", cut_file.string(), "--sender", business},
         0,
         {": stored (row #), verdict 1, incomplete: " + missing + "\n"},
         6},
        {{"--import", (dir / "f" / name).string(), (dir / "g" / name).string(), "--sender",
          business},
         3,
         {"f/" + name + ": refused (ucid-open exit code 6; the request record is damaged",
          "(request field text)", "g/" + name + ": refused (ucid-open exit code 6;",
          "(empty product name)", "0 stored, 0 replays, 2 refused\n"},
         6},
        // An address that is not plausible refuses the whole import.
        {{"--import", other_file.string(), "--sender", "ops@keller"},
         3,
         {"is not one a business can be reached at; nothing is imported"},
         6},
        {{"--import", other_file.string(), "--sender", "WaitForEmail"}, 3, {"nothing"}, 6},
        // Usage, and a database that cannot be used.
        {{"--import", good_file.string()}, 1, {"--sender ADDRESS"}, 6},
        {{"--import", "--sender", business}, 1, {"at least one file"}, 6},
        {{"--import", good_file.string(), "--sender", business, "--date", "2026-02-30"},
         1,
         {"--date wants a date"},
         6},
        {{"--import", good_file.string(), "--sender", business, "--db", "/nonexistent/x.sqlite"},
         2,
         {"cannot use database"},
         6},
    };
    for (const step &s : steps) {
        const proc::result r = import(s.args);
        const std::string all = without_ids(r.out) + r.err;
        EXPECT_EQ(r.exit_code, s.exit_code) << all;
        for (const std::string &part : s.out) {
            EXPECT_NE(all.find(part), std::string::npos) << "wanted: " << part << "\n" << all;
        }
        EXPECT_EQ(listed(target).size(), s.rows) << all;
        // Each refusal states the exit code that ucid-open gives for that file.
        const size_t at = r.out.find(": refused (ucid-open exit code ");
        if (at != std::string::npos) {
            const std::string path = r.out.substr(0, at).substr(r.out.rfind('\n', at) + 1);
            std::vector<std::string> args = {path};
            for (size_t i = 0; i + 1 < s.args.size(); ++i) {
                if (s.args[i] == "--date") {
                    args = {"--date", s.args[i + 1], path};
                }
            }
            const int code = proc::run(ucid_open, args).exit_code;
            EXPECT_EQ(r.out.substr(at + 31, 1), std::to_string(code)) << r.out;
        }
    }

    const auto rows = listed(target);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].at("source"), "offline");
    EXPECT_EQ(rows[0].at("sealing_date"), "2026-12-16");
    EXPECT_EQ(rows[0].at("email"), business);
    EXPECT_EQ(rows[0].at("missing_units"), "");
    EXPECT_EQ(rows[0].at("marketing_record"), "M. Keller#ws-0042.example.net#2026-12-16T08:00:00#");
    EXPECT_EQ(rows[1].at("replay_of"), rows[0].at("id"));
    EXPECT_EQ(rows[2].at("replay_of"), rows[0].at("id"));
    EXPECT_EQ(rows[4].at("verdict"), "-2");
    EXPECT_EQ(rows[4].at("reason"), "free-mail address");
    EXPECT_EQ(rows[5].at("missing_units"), std::to_string(cut_units - 384));
    EXPECT_EQ(rows[5].at("request_record").size(), 384u) << "the carried part, as far as it goes";
    EXPECT_EQ(rows[5].at("hardware_digest"), rows[0].at("hardware_digest"));
}

INSTANTIATE_TEST_SUITE_P(SqliteAndPostgres, OfflineImport, ::testing::Values("sqlite", "postgres"));

} // namespace
