// The real program (its end-to-end variant, pointed at the service by its environment) against
// the real registration service, and ucid-open on the offline request file the program writes.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "enrol/registration_verdict.h"
#include "sealing_fixture.h"
#include "service_database.h"
#include "tool_processes.h"

namespace {

namespace fs = std::filesystem;

// Binary paths and the certificate directory come from macros defined when the tests are built.
const std::string program = KV_E2E_PROGRAM;
const std::string service_binary = KV_SERVICE_BINARY;
const std::string ucid_open = KV_UCID_OPEN_BINARY;
const std::string cert_dir = KV_TEST_CERT_DIR;

// One registrations row, in the column order of rows_of's query.
struct row {
    int verdict;
    std::string email;
    std::string digest;
};

// Rows are read in id order, so index 0 is the earliest request. The verdict column is converted
// with atoi; an unparsable value would read as 0.
std::vector<row> rows_of(const std::string &db_path) {
    std::vector<row> rows;
    for (const auto &r : sqlite_rows(db_path, "SELECT verdict, email, hardware_digest"
                                              " FROM registrations ORDER BY id")) {
        rows.push_back({std::atoi(r[0].c_str()), r[1], r[2]});
    }
    return rows;
}

// Reads in binary mode so that any CR bytes survive unchanged into the renamed and cut copies.
std::string read_all(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The offline request files in dir.
std::vector<fs::path> offline_files(const fs::path &dir) {
    std::vector<fs::path> found;
    // rfind with position 0 is a starts-with test for the "UCID_" prefix.
    for (const auto &entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind("UCID_", 0) == 0) {
            found.push_back(entry.path());
        }
    }
    return found;
}

class ProgramAgainstService : public ::testing::Test {
  protected:
    // The process id and the test name keep parallel runs and successive tests from sharing a
    // database. remove_all first clears anything a crashed earlier run left behind. The service is
    // then started on this fresh SQLite file with the test certificates.
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("kv-e2e-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "run");
        db = (dir / "registrations.sqlite").string();
        service = proc::start_service(service_binary, {"--cert", cert_dir + "/server.pem", "--key",
                                                       cert_dir + "/server-key.pem", "--db", db});
        ASSERT_GT(service.pid, 0) << "the service did not start";
    }
    void TearDown() override {
        // An exit code other than 0 when the service is stopped shows that it failed during the
        // test.
        const proc::result end = proc::stop_service(&service);
        EXPECT_EQ(end.exit_code, 0) << end.err;
        fs::remove_all(dir);
    }
    // Runs the program in dir/run with the dialog answers on standard input.
    proc::result run_program(const std::string &answers) {
        // The program gets no arguments. Its endpoint and CA file come from the environment, and
        // its working directory is dir/run, so any offline file it writes lands where
        // offline_files looks.
        return proc::run(
            program, {}, answers, (dir / "run").string(),
            {"KV_E2E_ENDPOINT=" + service.url, "KV_E2E_CA_FILE=" + cert_dir + "/ca.pem"});
    }

    fs::path dir;
    std::string db;
    proc::service service;
};

TEST_F(ProgramAgainstService, BusinessAddressIsRegisteredAfterThePendingRequest) {
    const proc::result r = run_program("ops@keller-werkzeuge.de\ny\n\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("XX Failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("THANK YOU FOR YOUR INTEREST"), std::string::npos) << r.err;
    // A successful registration must not leave an offline request file.
    EXPECT_TRUE(offline_files(dir / "run").empty()) << "no offline file after success";

    const auto rows = rows_of(db);
    // The program first sends a pending request, stored with the email "WaitForEmail", and then
    // the final request carrying the address.
    ASSERT_EQ(rows.size(), 2u) << "the first and the final request";
    EXPECT_EQ(rows[0].verdict, KV_VERDICT_WAIT_FOR_EMAIL);
    EXPECT_EQ(rows[0].email, "WaitForEmail");
    EXPECT_EQ(rows[1].verdict, KV_VERDICT_ACCEPTED);
    EXPECT_EQ(rows[1].email, "ops@keller-werkzeuge.de");
    EXPECT_EQ(rows[0].digest.size(), 64u);
    // The digest is 64 characters long and identical in both rows.
    EXPECT_EQ(rows[0].digest, rows[1].digest) << "both requests carry the same records";
}

TEST_F(ProgramAgainstService, CancelAfterTheFirstRequestLeavesOnlyThePendingRow) {
    // Answering with an escape character cancels after the first request, so only the pending row
    // remains.
    const proc::result r = run_program("\x1b\n\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto rows = rows_of(db);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].verdict, KV_VERDICT_WAIT_FOR_EMAIL);
}

// A free-mail address in capitals passes the program's screening (which compares bytes as they
// are) but not the service's: the program is refused and writes its offline request file, which
// ucid-open then opens with the key of the date in its name.
TEST_F(ProgramAgainstService, RefusedRunLeavesAFileThatUcidOpenReads) {
    const proc::result r = run_program("someone@GMAIL.COM\ny\n\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto rows = rows_of(db);
    ASSERT_EQ(rows.size(), 2u);
    // The upper-case free-mail address gets past the program but is refused by the service, and
    // that refusal is what makes the program write its file.
    EXPECT_EQ(rows[1].verdict, KV_VERDICT_FREE_MAIL);
    const auto files = offline_files(dir / "run");
    ASSERT_EQ(files.size(), 1u) << r.err;
    const fs::path file = files[0];

    // The JSON output must carry the digest the service stored, which ties the file to the row.
    const proc::result json = proc::run(ucid_open, {"--json", file.string()});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    EXPECT_NE(json.out.find("\"hardware_digest\":\"" + rows[1].digest + "\""), std::string::npos)
        << "the file holds the records the service opened\n"
        << json.out;
    EXPECT_NE(json.out.find("\"prefix\":\"KESTRAVONIX/C\""), std::string::npos);
    EXPECT_NE(json.out.find("\"complete\":true"), std::string::npos);

    const proc::result text = proc::run(ucid_open, {file.string()});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find("  Hardware digest: " + rows[1].digest + "\n"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  Owner name: "), std::string::npos);

    // The same real file, renamed, cut or opened with another date.
    const std::string content = read_all(file);
    const fs::path renamed = dir / "request-from-customer.txt";
    std::ofstream(renamed, std::ios::binary) << content;
    const fs::path cut = dir / file.filename();
    // Dropping the last 40 bytes makes ucid-open reject the file as not an offline request file
    // (exit 3).
    std::ofstream(cut, std::ios::binary) << content.substr(0, content.size() - 40);
    // After the 5-character "UCID_" prefix come 8 digits, reformatted for --date. For example,
    // "UCID_20261216.txt" gives "20261216" and then "2026-12-16".
    const std::string date = file.filename().string().substr(5, 8);
    const std::string iso = date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2);
    struct case_row {
        std::vector<std::string> args;
        int exit_code;
        const char *message;
    };
    // Exit codes checked here: 0 opened, 1 usage or an unknown or invalid date, 2 unreadable path,
    // 3 not a request file, 4 wrong key. A message of "" always matches, because find("") returns
    // 0.
    const case_row cases[] = {
        {{renamed.string()}, 1, "does not tell the sealing date"},
        {{"--date", iso, renamed.string()}, 0, ""},
        {{"--date", "2001-01-01", file.string()}, 4, "does not open"},
        {{"--date", "2026-02-30", file.string()}, 1, "--date wants a date"},
        {{cut.string()}, 3, "not an offline request file"},
        {{(dir / "UCID_20260101.txt").string()}, 2, "cannot open"},
        {{}, 1, "usage"},
    };
    for (const case_row &c : cases) {
        const proc::result got = proc::run(ucid_open, c.args);
        EXPECT_EQ(got.exit_code, c.exit_code) << got.err;
        EXPECT_NE(got.err.find(c.message), std::string::npos) << got.err;
    }
}

// A record longer than the part of its area that the file carries (more than 384 units) cannot
// come from the Linux stand-ins, so this file is sealed by the fixture.
TEST(UcidOpen, SaysHowManyUnitsAreMissing) {
    // This moment falls on the date in the file name used below, so ucid-open picks the matching
    // key.
    const time_t when = 1797408000; // 2026-12-16T08:00:00Z
    const auto v = fixture::seal(fixture::request_record(std::u16string(130, u'B')),
                                 fixture::marketing_record(when), when);
    const fs::path file =
        fs::temp_directory_path() / ("kv-ucid-" + std::to_string(getpid())) / "UCID_20261216.txt";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << fixture::offline_file(v);
    // len_request is a byte count in text, and halving it gives UTF-16 units. With 384 units
    // carried, the expected message names units − 384, and the exit code is 5 rather than a damage
    // code.
    const size_t units = std::stoul(v.len_request) / 2;
    const proc::result got = proc::run(ucid_open, {file.string()});
    EXPECT_EQ(got.exit_code, 5);
    EXPECT_NE(got.err.find(std::to_string(units - 384) + " units missing"), std::string::npos)
        << got.err;
    EXPECT_NE(got.out.find("incomplete"), std::string::npos) << got.out;
    fs::remove_all(file.parent_path());
}

// What support staff see for files that mail, editors or damage have changed.
TEST(UcidOpen, DamagedFilesAndWhatMailMakesOfThem) {
    const time_t when = 1797408000; // 2026-12-16T08:00:00Z
    const std::u16string request = fixture::request_record();
    const auto v = fixture::seal(request, fixture::marketing_record(when), when);
    const std::string good = fixture::offline_file(v);
    // The loop turns each LF into CR LF, as mail might. The case below also adds a trailing blank
    // CR LF line, and both forms must still open with exit 0.
    std::string crlf;
    for (const char c : good) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    // Rebuilds the file as four lines: request text, request length, marketing text, marketing
    // length. This lets the length lines be set independently of the sealed records.
    const auto with_lengths = [&](const std::string &req, const std::string &mkt) {
        return v.req.substr(0, KV_REQUEST_FILE_CHARS) + "\n" + req + "\n" +
               v.marketing.substr(0, KV_MARKETING_FILE_CHARS) + "\n" + mkt;
    };
    std::string digest_changed = good;
    // Flipping between A and B always changes the byte, whatever it was.
    digest_changed[60] = digest_changed[60] == 'A' ? 'B' : 'A';
    const std::string request_bytes = std::to_string(2 * request.size());
    struct case_row {
        std::string content;
        bool json;
        int exit_code;
        std::vector<std::string> err;
        const char *out;
    };
    const case_row cases[] = {
        {crlf + "\r\n", false, 0, {}, "  Owner name: M. Keller\n"},
        {good + "\n", true, 0, {}, "\"damage\":null"},
        {with_lengths("0", "0"),
         false,
         6,
         {"is damaged: the length on line 2",
          "line 2 gives 0 bytes; the sealed record is " + request_bytes + " bytes long"},
         ""},
        {with_lengths(std::to_string(2 * request.size() - 2), v.len_marketing),
         false,
         6,
         {"the request record does not match its length"},
         ""},
        {digest_changed,
         false,
         6,
         {"request record is damaged", "hardware digest digits"},
         "DAMAGED (hardware digest digits)"},
        {digest_changed,
         true,
         6,
         {"hardware digest digits"},
         "\"damage\":\"hardware digest digits\""},
    };
    const fs::path file =
        fs::temp_directory_path() / ("kv-ucid-" + std::to_string(getpid())) / "UCID_20261216.txt";
    fs::create_directories(file.parent_path());
    for (const case_row &c : cases) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
        std::vector<std::string> args = {file.string()};
        if (c.json) {
            args.insert(args.begin(), "--json");
        }
        const proc::result got = proc::run(ucid_open, args);
        EXPECT_EQ(got.exit_code, c.exit_code) << got.err;
        // Damage must be reported as damage, never as the key for the date failing to open the
        // file.
        EXPECT_EQ(got.err.find("does not open"), std::string::npos) << got.err;
        for (const std::string &message : c.err) {
            EXPECT_NE(got.err.find(message), std::string::npos) << got.err;
        }
        // The length cases expect "", which matches any output.
        EXPECT_NE(got.out.find(c.out), std::string::npos) << got.out;
    }
    fs::remove_all(file.parent_path());
}

// A record's own text cannot reorder or hide what support staff see: bidi controls and
// zero-width characters print as escapes, in text and in JSON alike.
TEST(UcidOpen, EscapesBidiAndZeroWidthCharacters) {
    const time_t when = 1797408000; // 2026-12-16T08:00:00Z
    const auto v =
        fixture::seal(fixture::request_record(u"Board \u202eWorks\u202c"),
                      fixture::marketing_record(when, u"Kel\u2067ler\u2069\ufeff"), when);
    const fs::path file =
        fs::temp_directory_path() / ("kv-ucid-" + std::to_string(getpid())) / "UCID_20261216.txt";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << fixture::offline_file(v);
    // Each file is opened once as text and once as JSON, and both forms must escape.
    for (const bool json : {false, true}) {
        std::vector<std::string> args = {file.string()};
        if (json) {
            args.insert(args.begin(), "--json");
        }
        const proc::result got = proc::run(ucid_open, args);
        EXPECT_EQ(got.exit_code, 0) << got.err;
        const char *board = json ? "\"board_maker\":\"Board \\u202eWorks\\u202c\""
                                 : "  Board maker: Board \\u202eWorks\\u202c\n";
        const char *owner = json ? "\"owner_name\":\"Kel\\u2067ler\\u2069\\ufeff\""
                                 : "  Owner name: Kel\\u2067ler\\u2069\\ufeff\n";
        EXPECT_NE(got.out.find(board), std::string::npos) << got.out;
        EXPECT_NE(got.out.find(owner), std::string::npos) << got.out;
        // None of these raw byte sequences may appear in the output, so the escapes replace the
        // characters rather than appearing alongside them.
        for (const char *raw : {"\xe2\x80\xae", "\xe2\x81\xa7", "\xef\xbb\xbf"}) {
            EXPECT_EQ(got.out.find(raw), std::string::npos) << got.out;
        }
    }
    fs::remove_all(file.parent_path());
}

} // namespace
