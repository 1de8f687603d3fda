// End-to-end tests of the program binary: kestravonix-setup-e2e (the program with its
// registration exchange pointed at the registration peer and a scripted clock) runs as a
// separate process, is answered through standard input or a pseudo-terminal as a user answers
// it, and is judged by what it prints, what the peer received, and what it leaves on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "enrol/screening.h"
#include "enrol/vendor_constants.h"
#include "identity/identity_records.h"
#include "registration_peer.h"

namespace {

// The scripted clock's first reading, taken for the marketing record: 2026-12-15 23:59:59 UTC.
// The driver's start time is the next reading, 2026-12-16 00:00:00 UTC, a new UTC day: the
// sealing key and the file name must follow the start time, the marketing record its own.
constexpr int64_t clock_base = 1797379199;

const char *const form_names[] = {"req", "email", "marketing", "len_request", "len_marketing"};

struct sent_form {
    std::string req, email, marketing, len_request, len_marketing;
};

// What the user sees of a message box on the Linux terminal stand-in.
std::string shown_box(const std::string &caption, const std::string &icon,
                      const std::string &text) {
    return "== " + utf8_from_windows1252(caption) + " == (" + icon + ")\n" +
           utf8_from_windows1252(text) + "\n";
}

// The texts, written here from the product's text table (not taken from the program's code).
std::string success_box() {
    return shown_box(
        "THANK YOU FOR YOUR INTEREST & PURCHASING OUR PRODUCTS. THANK YOU.", "information",
        "WE WILL CHECK YOUR PRODUCT OR EVALUATION KEY REQUEST WITHIN 48 HOURS. TO PROCEED "
        "FURTHER WE NEED YOU TO STATE THE LICENSE YOU WANT TO HAVE FOR >>THIS COMPUTER<< IN "
        "EMAIL FORM. AFTER YOU WIRE-TRANSFER THE PRICE FOR REQUESTED FEATURES, WE WILL SEND YOU "
        "THE PRODUCT KEY(s) AND KESTRAVONIX SETUP FILE. 1 DEVELOPMENT LICENSE COST FOR 1 "
        "COMPUTER IS 1000\x80. IF THIS IS YOUR FIRST PURCHASE/REQUEST, WE WILL CONTACT YOU "
        "WITHIN 48 HOURS TO SHOW A DEMO TO YOU ABOUT CAPABILITIES OF KESTRAVONIX/TALIX9.");
}

std::string offline_box() {
    return shown_box("ERROR!", "information",
                     std::string("We could NOT proceed! There is a UCID[..].TXT file created in "
                                 "the same folder. Please send this file to us at [") +
                         kv_vendor_contact_address + "] or try to reach us at [" +
                         kv_vendor_web_address + "]. Thank you.");
}

// Shown instead when the offline request file could not be made.
std::string offline_failure_box() {
    return shown_box("ERROR!", "error",
                     std::string("We could NOT proceed, and the UCID[..].TXT file could NOT be "
                                 "created in this folder. Please start the installer again from "
                                 "a folder that you can write to, such as your Documents folder, "
                                 "and send us the file it creates there, or write to us at [") +
                         kv_vendor_contact_address + "] or try to reach us at [" +
                         kv_vendor_web_address + "]. Thank you.");
}

std::string cancel_box() {
    return shown_box("INFO", "information",
                     "You cancelled the installation!! If you need to install it, please start "
                     "the installer again.");
}

std::string confirmation_box(const std::string &address) {
    return shown_box("CHECK EMAIL ADDRESS", "information",
                     "Click YES if you think the given this email address [ " + address +
                         " ] is correct, No to re-enter..");
}

// The prompt dialog as the stand-in renders it: caption, then the static text, in which "&&"
// shows as one ampersand.
std::string shown_prompt() {
    return std::string("== KESTRA/VONIX Installer [") + kv_vendor_web_address +
           "] ==\nWe need your BUSINESS email address to continue installation. EMAIL address "
           "will be ASSOCIATED with this computer and REQUIRED FOR correspondence, support & "
           "DOWNLOAD. Please enter your BUSINESS email to continue :\n";
}

size_t count_of(const std::string &haystack, const std::string &needle) {
    size_t count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// The console lines for a start time, as the user's console shows them.
std::string console_lines(const std::string &local_asctime, const std::string &utc_asctime,
                          const std::string &formatted) {
    return "Welcome to KESTRA/VONIX Installer\nPlease wait ..\nLocal time and date: " +
           local_asctime + "\n\nUTC time and date: " + utc_asctime +
           "\n\nFormatted UTC time: " + formatted +
           "\nPlease enter your BUSINESS email address..\n";
}

// The records this machine gives, built in this process by the same record builder: the
// request record must arrive unit for unit; of the marketing record, owner and host name.
struct machine_records {
    std::u16string request;
    std::u16string marketing;
};

const machine_records &this_machine() {
    static const machine_records records = [] {
        std::vector<uint16_t> request(1024, 0), marketing(512, 0);
        const uint16_t product[] = {'K', 'E', 'S', 'T', 'R', 'A', '/', 'V', 'O', 'N', 'I', 'X', 0};
        read_uid_from_wmi(request.data(), marketing.data(), product);
        machine_records r;
        for (size_t i = 0; request[i] != 0; ++i) {
            r.request.push_back(request[i]);
        }
        for (size_t i = 0; marketing[i] != 0; ++i) {
            r.marketing.push_back(marketing[i]);
        }
        return r;
    }();
    return records;
}

std::vector<std::u16string> split_fields(const std::u16string &record, std::u16string *separators) {
    std::vector<std::u16string> fields(1);
    for (char16_t unit : record) {
        if (unit == u'#' || unit == u'&') {
            separators->push_back(unit);
            fields.emplace_back();
        } else {
            fields.back().push_back(unit);
        }
    }
    fields.pop_back(); // the empty rest behind the closing separator
    return fields;
}

// Opens one sealed value again with OpenSSL: the record's bytes, zero bytes to the end of the
// block, one block of zero bytes, and zero bytes in the area behind the sealed blocks.
std::u16string open_sealed(const std::string &encoded, size_t area_size, const std::string &length,
                           const std::string &key, const char *what) {
    SCOPED_TRACE(what);
    const std::string area = decode_base64_url(encoded);
    EXPECT_EQ(area.size(), area_size);
    const size_t bytes = std::stoul(length);
    const size_t blocks = std::min((bytes + 15) / 16 + 1, area_size / 16);
    if (area.size() != area_size) {
        return {};
    }
    const std::string plain = decrypt_aes256_ecb(key, area.substr(0, blocks * 16));
    EXPECT_EQ(plain.size(), blocks * 16);
    EXPECT_EQ(plain.find_first_not_of('\0', bytes), std::string::npos)
        << "padding and closing block must decrypt to zero bytes";
    EXPECT_EQ(area.find_first_not_of('\0', blocks * 16), std::string::npos)
        << "the area behind the sealed blocks must stay zero";
    return utf16_from_le_bytes(plain.substr(0, std::min(bytes, plain.size())));
}

class ProgramRun : public ::testing::Test {
  protected:
    void SetUp() override {
        directory = make_temp_directory();
        ASSERT_FALSE(directory.empty());
        work = directory + "/work";
        ASSERT_TRUE(std::filesystem::create_directory(work));
    }

    void TearDown() override {
        stop_peer(&peer);
        if (HasFailure()) {
            printf("kept for inspection: %s\n", directory.c_str());
        } else {
            remove_tree(directory);
        }
    }

    void start_peer_with(const std::vector<std::string> &replies) {
        peer = start_peer(directory, replies);
        ASSERT_GT(peer.pid, 0) << "registration-peer did not start";
        endpoint = "https://127.0.0.1:" + std::to_string(peer.port) + "/dr.php";
    }

    run_options options_for(const std::string &input, int64_t clock = clock_base,
                            const std::string &zone = "UTC") const {
        run_options options;
        options.directory = work;
        options.input = input;
        options.environment = {"KV_E2E_ENDPOINT=" + endpoint, "KV_E2E_CA_FILE=" + peer.ca_file,
                               "KV_E2E_CLOCK=" + std::to_string(clock), "TZ=" + zone};
        return options;
    }

    run_result run(const run_options &options) {
        run_result result = run_program(KV_E2E_PROGRAM, options, true);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 0) << "standard error:\n" << result.error;
        return result;
    }

    std::vector<sent_form> received_forms() {
        std::vector<sent_form> forms;
        for (const std::string &line : peer_request_lines(peer)) {
            EXPECT_EQ(line.substr(line.find(' ', 8)), " POST /dr.php") << line;
        }
        for (const std::string &body : peer_bodies(peer)) {
            std::vector<form_field> fields;
            EXPECT_TRUE(peer_decode_form(body, &fields)) << body;
            EXPECT_EQ(fields.size(), 5u) << body;
            for (size_t i = 0; i < fields.size() && i < 5; ++i) {
                EXPECT_EQ(fields[i].name, form_names[i]);
            }
            fields.resize(5);
            forms.push_back({fields[0].value, fields[1].value, fields[2].value, fields[3].value,
                             fields[4].value});
        }
        return forms;
    }

    // Both requests carry the same sealed values; the first the placeholder, the final the
    // address as typed.
    std::vector<sent_form> expect_two_requests(const std::string &address) {
        std::vector<sent_form> forms = received_forms();
        EXPECT_EQ(forms.size(), 2u);
        if (forms.size() == 2) {
            EXPECT_EQ(forms[0].email, "WaitForEmail");
            EXPECT_EQ(forms[1].email, address);
            EXPECT_EQ(forms[0].req, forms[1].req);
            EXPECT_EQ(forms[0].marketing, forms[1].marketing);
            EXPECT_EQ(forms[0].len_request, forms[1].len_request);
            EXPECT_EQ(forms[0].len_marketing, forms[1].len_marketing);
        }
        return forms;
    }

    std::vector<std::string> files_in_work() const {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(work)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string directory;
    std::string work;
    std::string endpoint;
    peer_process peer;
};

const std::string address = "jane.doe+setup@corp-example.test";
const std::string accept_all = address + "\ny\n\n";

TEST_F(ProgramRun, AcceptedRequestSendsBothFormsAndShowsTheThankYouNotice) {
    start_peer_with({verdict_reply(KV_VERDICT_ACCEPTED), verdict_reply(KV_VERDICT_ACCEPTED)});
    const run_result result = run(options_for(accept_all));

    EXPECT_EQ(result.output, console_lines("Wed Dec 16 00:00:00 2026", "Wed Dec 16 00:00:00 2026",
                                           "2026-12-16T00:00:00"));
    const std::vector<std::string> order = {shown_prompt(), confirmation_box(address),
                                            success_box()};
    size_t at = 0;
    for (const std::string &shown : order) {
        size_t found = result.error.find(shown, at);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order:\n"
                                            << shown << "\nin:\n"
                                            << result.error;
        at = found == std::string::npos ? at : found + shown.size();
    }
    EXPECT_EQ(count_of(result.error, "XX Failed: "), 0u);
    EXPECT_TRUE(files_in_work().empty()) << "no offline request file after a success";

    const std::vector<sent_form> forms = expect_two_requests(address);
    ASSERT_EQ(forms.size(), 2u);
    const sent_form &form = forms[0];
    EXPECT_EQ(form.req.size(), 1368u);
    EXPECT_EQ(form.marketing.size(), 684u);

    // Sealed under the key of the start time's UTC date, 2026-12-16.
    tm start_day = {};
    start_day.tm_year = 126;
    start_day.tm_mon = 11;
    start_day.tm_mday = 16;
    const std::string key = sealing_key_for(start_day);
    ASSERT_EQ(key.size(), 32u);
    const std::u16string request = open_sealed(form.req, 1024, form.len_request, key, "req");
    const std::u16string marketing =
        open_sealed(form.marketing, 512, form.len_marketing, key, "marketing");
    EXPECT_EQ(std::to_string(request.size() * 2), form.len_request);
    EXPECT_EQ(std::to_string(marketing.size() * 2), form.len_marketing);

    std::u16string separators;
    const std::vector<std::u16string> fields = split_fields(request, &separators);
    EXPECT_EQ(separators, u"####&#&##&#&#");
    ASSERT_EQ(fields.size(), 13u) << utf8_from_utf16(request);
    EXPECT_EQ(fields[0], u"KESTRAVONIX/C");
    EXPECT_EQ(fields[1].size(), 64u);
    EXPECT_EQ(fields[1].find_first_not_of(u"0123456789abcdef"), std::u16string::npos);
    EXPECT_EQ(fields[2], u"KESTRA/VONIX");
    std::u16string expected_request_separators;
    const std::vector<std::u16string> expected_request =
        split_fields(this_machine().request, &expected_request_separators);
    ASSERT_EQ(expected_request.size(), 13u);
    for (size_t i = 0; i < 13; ++i) {
        // Under valgrind the processor is valgrind's own: its identification, and so the
        // hardware digest (field 2) and the processor's name and ID (7, 8), differ from ours.
        if (valgrind_requested() && (i == 1 || i == 6 || i == 7)) {
            continue;
        }
        EXPECT_EQ(utf8_from_utf16(fields[i]), utf8_from_utf16(expected_request[i]))
            << "request record field " << i + 1;
    }

    std::u16string marketing_separators;
    const std::vector<std::u16string> marketing_fields =
        split_fields(marketing, &marketing_separators);
    EXPECT_EQ(marketing_separators, u"###");
    ASSERT_EQ(marketing_fields.size(), 3u) << utf8_from_utf16(marketing);
    std::u16string expected_separators;
    const std::vector<std::u16string> expected =
        split_fields(this_machine().marketing, &expected_separators);
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(utf8_from_utf16(marketing_fields[0]), utf8_from_utf16(expected[0])) << "owner";
    EXPECT_EQ(utf8_from_utf16(marketing_fields[1]), utf8_from_utf16(expected[1])) << "host";
    // Its own reading of the clock, one second before the start time, on the previous day.
    EXPECT_EQ(marketing_fields[2], u"2026-12-15T23:59:59");
}

// Both requests fail in transport: the peer takes each request and closes without a reply.
// The offline request file replaces an older one of the same name.
TEST_F(ProgramRun, TransportFailuresLeaveTheOfflineRequestFile) {
    start_peer_with({"close", "close"});
    const std::string file = work + "/UCID_20261216.txt";
    ASSERT_TRUE(write_file(file, std::string(5000, 'x') + "\r\n"));

    const run_result result = run(options_for(accept_all));

    EXPECT_EQ(count_of(result.error, "XX Failed: "), 2u) << result.error;
    EXPECT_NE(result.error.find(offline_box()), std::string::npos) << result.error;
    EXPECT_EQ(result.error.find(success_box()), std::string::npos);
    EXPECT_EQ(files_in_work(), std::vector<std::string>{"UCID_20261216.txt"});

    const std::vector<sent_form> forms = expect_two_requests(address);
    ASSERT_EQ(forms.size(), 2u);
    const sent_form &form = forms[1];
    const std::string bytes = read_file(file);
    EXPECT_EQ(bytes, form.req.substr(0, 1024) + "\n" + form.len_request + "\n" +
                         form.marketing.substr(0, 512) + "\n" + form.len_marketing);
    EXPECT_EQ(bytes.size(), 1539 + form.len_request.size() + form.len_marketing.size());
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 3);
    EXPECT_EQ(bytes.find('\r'), std::string::npos);
}

// The verdict after the final request decides; a final request without a verdict of its own
// leaves the first one standing.
struct outcome_case {
    const char *name;
    std::vector<std::string> replies; // registration-peer --reply specs, first then final
    bool success;
};

void PrintTo(const outcome_case &c, std::ostream *out) {
    *out << c.name;
}

class Outcome : public ProgramRun, public ::testing::WithParamInterface<outcome_case> {};

TEST_P(Outcome, FollowsTheStatusAfterTheFinalRequest) {
    const outcome_case &c = GetParam();
    start_peer_with(c.replies);
    const run_result result = run(options_for(accept_all));
    expect_two_requests(address);
    EXPECT_EQ(result.error.find(success_box()) != std::string::npos, c.success) << result.error;
    EXPECT_EQ(result.error.find(offline_box()) != std::string::npos, !c.success) << result.error;
    EXPECT_EQ(files_in_work().size(), c.success ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    ProgramRun, Outcome,
    ::testing::Values(
        // "1" stands when the final request fails in transport.
        outcome_case{"AcceptedThenNoReply", {verdict_reply(KV_VERDICT_ACCEPTED), "close"}, true},
        outcome_case{"AcceptedThenRefused",
                     {verdict_reply(KV_VERDICT_ACCEPTED), verdict_reply(KV_VERDICT_MALFORMED)},
                     false},
        // A body that carries no verdict ("<" first) leaves the start value -1.
        outcome_case{"NoVerdictAtAll", {"500:<html>", "200:<html>"}, false},
        outcome_case{"RefusedThenAccepted",
                     {verdict_reply(KV_VERDICT_FREE_MAIL), verdict_reply(KV_VERDICT_ACCEPTED)},
                     true}),
    [](const ::testing::TestParamInfo<outcome_case> &info) { return info.param.name; });

// The prompt loop until an address is confirmed: a refused free-mail address brings the refusal
// notice and a new prompt, without limit; No in the confirmation asks again; an empty address
// passes. Each row: the input, how many prompts and refusal notices are shown, whose
// confirmations are shown and whose not, the address sent, and a piece of the final body.
struct prompt_loop_case {
    const char *name;
    std::string input;
    size_t prompts;
    size_t refusals;
    std::vector<std::string> confirmed;
    std::vector<std::string> never_confirmed;
    std::string sent;
    std::string final_body_part;
};

void PrintTo(const prompt_loop_case &c, std::ostream *out) {
    *out << c.name;
}

class PromptLoop : public ProgramRun, public ::testing::WithParamInterface<prompt_loop_case> {};

TEST_P(PromptLoop, EndsWithTheConfirmedAddress) {
    const prompt_loop_case &c = GetParam();
    start_peer_with({verdict_reply(KV_VERDICT_ACCEPTED), verdict_reply(KV_VERDICT_ACCEPTED)});
    const run_result result = run(options_for(c.input));

    EXPECT_EQ(count_of(result.error, shown_prompt()), c.prompts) << result.error;
    EXPECT_EQ(count_of(result.error, "== CHECK EMAIL ADDRESS == (warning)\n"), c.refusals);
    EXPECT_EQ(count_of(result.error, "== CHECK EMAIL ADDRESS == (information)\n"),
              c.confirmed.size());
    for (const std::string &shown : c.confirmed) {
        EXPECT_NE(result.error.find(confirmation_box(shown)), std::string::npos) << shown;
    }
    for (const std::string &refused : c.never_confirmed) {
        EXPECT_EQ(result.error.find(confirmation_box(refused)), std::string::npos) << refused;
    }
    const std::vector<sent_form> forms = expect_two_requests(c.sent);
    ASSERT_EQ(forms.size(), 2u);
    EXPECT_NE(peer_bodies(peer)[1].find(c.final_body_part), std::string::npos);
    EXPECT_EQ(count_of(result.output, "Please enter your BUSINESS email address..\n"), 1u);
}

const std::string refused_first = "someone" + std::string(free_mail_domains[0]);
const std::string refused_second = std::string(free_mail_domains[10]);

INSTANTIATE_TEST_SUITE_P(
    ProgramRun, PromptLoop,
    ::testing::Values(
        prompt_loop_case{"FreeMailAddressIsRefusedAndAskedAgain",
                         refused_first + "\n\n" + refused_second + "\n\n" + accept_all,
                         3,
                         2,
                         {address},
                         {refused_first, refused_second},
                         address,
                         "&email="},
        prompt_loop_case{
            "EmptyAddressIsSentEmpty", "\ny\n\n", 1, 0, {""}, {}, "", "&email=&marketing="},
        prompt_loop_case{"NoInTheConfirmationAsksAgain",
                         "first@corp-example.test\nn\n" + accept_all,
                         2,
                         0,
                         {"first@corp-example.test", address},
                         {},
                         address,
                         "&email="}),
    [](const ::testing::TestParamInfo<prompt_loop_case> &info) { return info.param.name; });

// Cancel ends the run with the cancel notice: exit code 0, the first request already sent,
// nothing more sent and nothing written.
struct cancel_case {
    const char *name;
    std::string input;
};

void PrintTo(const cancel_case &c, std::ostream *out) {
    *out << c.name;
}

class Cancel : public ProgramRun, public ::testing::WithParamInterface<cancel_case> {};

TEST_P(Cancel, EndsAfterTheFirstRequest) {
    start_peer_with({verdict_reply(KV_VERDICT_MALFORMED), verdict_reply(KV_VERDICT_MALFORMED)});
    const run_result result = run(options_for(GetParam().input));
    EXPECT_NE(result.error.find(cancel_box()), std::string::npos) << result.error;
    EXPECT_EQ(result.error.find(offline_box()), std::string::npos);
    const std::vector<sent_form> forms = received_forms();
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms[0].email, "WaitForEmail");
    EXPECT_TRUE(files_in_work().empty());
}

INSTANTIATE_TEST_SUITE_P(
    ProgramRun, Cancel,
    ::testing::Values(cancel_case{"EscAtThePrompt", "\x1b\n\n"},
                      cancel_case{"PromptClosed", ""}, // end of input: the close command
                      cancel_case{"CancelInTheConfirmation", address + "\nc\n\n"},
                      cancel_case{"ConfirmationClosed", address + "\n"}),
    [](const ::testing::TestParamInfo<cancel_case> &info) { return info.param.name; });

// At 00:30 local time in a zone two hours ahead of UTC it is still 22:30 of the previous day in
// UTC: the file is named, and the records sealed, after the UTC date.
TEST_F(ProgramRun, FileNameFollowsTheUtcDate) {
    start_peer_with({verdict_reply(KV_VERDICT_MALFORMED), verdict_reply(KV_VERDICT_MALFORMED)});
    const int64_t start = 1797373800; // 2026-12-15 22:30:00 UTC
    const run_result result = run(options_for(accept_all, start - 1, "KVT-2"));

    EXPECT_EQ(result.output, console_lines("Wed Dec 16 00:30:00 2026", "Tue Dec 15 22:30:00 2026",
                                           "2026-12-15T22:30:00"));
    EXPECT_EQ(files_in_work(), std::vector<std::string>{"UCID_20261215.txt"});
    const std::vector<sent_form> forms = expect_two_requests(address);
    ASSERT_EQ(forms.size(), 2u);
    tm utc_day = {};
    utc_day.tm_year = 126;
    utc_day.tm_mon = 11;
    utc_day.tm_mday = 15;
    const std::u16string request =
        open_sealed(forms[0].req, 1024, forms[0].len_request, sealing_key_for(utc_day), "req");
    EXPECT_EQ(request.substr(0, 14), u"KESTRAVONIX/C#");
}

// The offline request file cannot be created: a directory stands under its name. The user is
// told so, with where to turn and what to try, never that a file was created; the directory is
// left as it was and nothing else is left in the folder.
TEST_F(ProgramRun, OfflineFileThatCannotBeCreated) {
    start_peer_with({verdict_reply(KV_VERDICT_MALFORMED), verdict_reply(KV_VERDICT_MALFORMED)});
    const std::string blocked = work + "/UCID_20261216.txt";
    ASSERT_TRUE(std::filesystem::create_directory(blocked));
    const run_result result = run(options_for(accept_all));
    EXPECT_NE(result.error.find(offline_failure_box()), std::string::npos) << result.error;
    EXPECT_EQ(result.error.find(offline_box()), std::string::npos) << result.error;
    EXPECT_TRUE(std::filesystem::is_directory(blocked));
    EXPECT_TRUE(std::filesystem::is_empty(blocked));
    EXPECT_EQ(files_in_work(), std::vector<std::string>{"UCID_20261216.txt"});
}

// The folder is read-only, or its disk is full: the program runs in a mount namespace of its
// own (unshare) with a file system of its own (tmpfs) over the folder, mounted read-only, or of
// one page that a filler file already takes. (The tests run as root, for whom a folder's
// permission bits stop nothing.) The shell lists the folder behind the program's run.
struct unwritable_case {
    const char *name;
    const char *mount_options;
    bool fill;
};

void PrintTo(const unwritable_case &c, std::ostream *out) {
    *out << c.name;
}

class UnwritableFolder : public ProgramRun,
                         public ::testing::WithParamInterface<unwritable_case> {};

TEST_P(UnwritableFolder, ToldThatNoFileWasCreated) {
    const unwritable_case &c = GetParam();
    if (system("unshare -rm true 2>/dev/null") != 0) {
        GTEST_SKIP() << "unshare cannot make a mount namespace here";
    }
    start_peer_with({verdict_reply(KV_VERDICT_MALFORMED), verdict_reply(KV_VERDICT_MALFORMED)});
    run_options options = options_for(accept_all);
    options.arguments = {"-rm",
                         "sh",
                         "-c",
                         "mount -t tmpfs -o \"$3\" kv-e2e \"$2\" && cd \"$2\" || exit 97\n"
                         "if [ \"$4\" = fill ]; then head -c 4096 /dev/zero > filler; fi\n"
                         "\"$1\"; rc=$?\n"
                         "echo \"files: $(ls -A | tr '\\n' ' ')\"\n"
                         "exit $rc\n",
                         "sh",
                         KV_E2E_PROGRAM,
                         work,
                         c.mount_options,
                         c.fill ? "fill" : "no"};
    const run_result result = run_program("unshare", options, false);
    EXPECT_FALSE(result.timed_out);
    ASSERT_EQ(result.exit_code, 0) << result.error;
    EXPECT_NE(result.error.find(offline_failure_box()), std::string::npos) << result.error;
    EXPECT_EQ(result.error.find(offline_box()), std::string::npos) << result.error;
    // Neither the file, cut or whole, nor a temporary one stays behind.
    EXPECT_NE(result.output.find(c.fill ? "files: filler \n" : "files: \n"), std::string::npos)
        << result.output;
    EXPECT_EQ(received_forms().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(ProgramRun, UnwritableFolder,
                         ::testing::Values(unwritable_case{"ReadOnly", "ro,size=64k", false},
                                           unwritable_case{"DiskFull", "size=4k", true}),
                         [](const ::testing::TestParamInfo<unwritable_case> &info) {
                             return info.param.name;
                         });

// With nothing listening at the endpoint, both requests fail to connect.
TEST_F(ProgramRun, NothingListening) {
    start_peer_with({});
    endpoint = "https://127.0.0.1:" + std::to_string(unused_port()) + "/dr.php";
    const run_result result = run(options_for(accept_all));
    EXPECT_EQ(count_of(result.error, "XX Failed: "), 2u) << result.error;
    EXPECT_NE(result.error.find(offline_box()), std::string::npos);
    const std::string bytes = read_file(work + "/UCID_20261216.txt");
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 3);
    EXPECT_EQ(bytes.find('\r'), std::string::npos);
    EXPECT_EQ(peer_request_lines(peer).size(), 0u);
}

// A start time whose year has no four digits gives no sealing key: with no form values there
// is nothing to send and nothing to write, and the run ends with the notice that no offline
// request file could be made.
TEST_F(ProgramRun, NoSealingKeyNoRequests) {
    start_peer_with({verdict_reply(KV_VERDICT_ACCEPTED), verdict_reply(KV_VERDICT_ACCEPTED)});
    const int64_t year_999 = -30627460800; // 0999-06-15 12:00:00 UTC
    const run_result result = run(options_for(accept_all, year_999 - 1));
    EXPECT_NE(result.output.find("Formatted UTC time: 0999-06-15T12:00:00\n"), std::string::npos)
        << result.output;
    EXPECT_NE(result.error.find(offline_failure_box()), std::string::npos) << result.error;
    EXPECT_EQ(result.error.find(offline_box()), std::string::npos) << result.error;
    EXPECT_EQ(peer_request_lines(peer).size(), 0u);
    EXPECT_TRUE(files_in_work().empty());
}

// A person at a terminal: the dialogs talk on it, the console lines are coloured, and the
// first request's transport failure appears between the formatted UTC time and the prompt line.
TEST_F(ProgramRun, OnATerminal) {
    start_peer_with({"close", verdict_reply(KV_VERDICT_ACCEPTED)});
    const std::vector<terminal_step> steps = {
        {"Please enter your BUSINESS email to continue :", address + "\r"},
        {"CHECK EMAIL ADDRESS", "y\r"},
        {"CAPABILITIES OF KESTRAVONIX/TALIX9.", "\r"},
    };
    const terminal_result result = run_on_terminal(KV_E2E_PROGRAM, options_for(""), steps, true);
    EXPECT_FALSE(result.timed_out) << result.transcript;
    EXPECT_EQ(result.exit_code, 0) << result.transcript;
    EXPECT_EQ(result.steps_done, steps.size()) << result.transcript;

    const std::string colour = "\x1b[96;44m", reset = "\x1b[0m";
    const std::vector<std::string> order = {
        colour + "Welcome to KESTRA/VONIX Installer" + reset + "\n",
        colour + "Please wait .." + reset + "\n",
        colour + "Local time and date: Wed Dec 16 00:00:00 2026" + reset + "\n\n",
        colour + "UTC time and date: Wed Dec 16 00:00:00 2026" + reset + "\n\n",
        colour + "Formatted UTC time: 2026-12-16T00:00:00" + reset + "\n",
        "XX Failed: ",
        colour + "Please enter your BUSINESS email address.." + reset + "\n",
        "== KESTRA/VONIX Installer [",
        "THANK YOU FOR YOUR INTEREST",
    };
    size_t at = 0;
    for (const std::string &shown : order) {
        size_t found = result.transcript.find(shown, at);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << shown;
        at = found == std::string::npos ? at : found + shown.size();
    }
    EXPECT_EQ(count_of(result.transcript, "XX Failed: "), 1u);
    expect_two_requests(address);
    EXPECT_TRUE(files_in_work().empty());
}

// --- through an HTTP proxy -------------------------------------------------------------------
// libcurl's own environment handling decides the way to the service: a real proxy on loopback
// (tinyproxy), which logs every tunnel it is asked for.

class ThroughProxy : public ProgramRun {
  protected:
    void SetUp() override {
        ProgramRun::SetUp();
        // Whatever the machine's own settings, each run names exactly the variables it tests.
        for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            unsetenv(name);
        }
    }

    void TearDown() override {
        stop_proxy(&proxy);
        ProgramRun::TearDown();
    }

    // The peer answers both requests with "1"; the proxy tunnels to tunnel_port only.
    void start_both(bool tunnel_to_peer) {
        start_peer_with({verdict_reply(KV_VERDICT_ACCEPTED), verdict_reply(KV_VERDICT_ACCEPTED)});
        // Any port but the peer's: a CONNECT to the peer is then refused.
        const uint16_t allowed = tunnel_to_peer ? peer.port : static_cast<uint16_t>(peer.port ^ 1);
        proxy = start_proxy(directory, allowed);
        ASSERT_GT(proxy.pid, 0) << "tinyproxy did not start; is it installed?";
        proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port);
    }

    run_result run_with(const std::vector<std::string> &variables) {
        run_options options = options_for(accept_all);
        options.environment.insert(options.environment.end(), variables.begin(), variables.end());
        return run(options);
    }

    std::string tunnel_line() const {
        return "CONNECT 127.0.0.1:" + std::to_string(peer.port) + " HTTP/1.1";
    }

    proxy_process proxy;
    std::string proxy_url;
};

// The proxy variable of an https:// URL, and the one for every scheme.
class ProxyVariable : public ThroughProxy, public ::testing::WithParamInterface<const char *> {};

TEST_P(ProxyVariable, BothRequestsGoThroughTheTunnel) {
    start_both(true);
    const run_result result = run_with({std::string(GetParam()) + "=" + proxy_url});
    EXPECT_EQ(count_of(result.error, "XX Failed: "), 0u) << result.error;
    EXPECT_NE(result.error.find(success_box()), std::string::npos) << result.error;
    expect_two_requests(address);
    EXPECT_EQ(proxy_request_lines(proxy), std::vector<std::string>(2, tunnel_line()))
        << read_file(proxy.log_file);
    EXPECT_TRUE(files_in_work().empty());
}

INSTANTIATE_TEST_SUITE_P(ThroughProxy, ProxyVariable, ::testing::Values("https_proxy", "ALL_PROXY"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

TEST_F(ThroughProxy, NoProxyNamingTheServiceGoesStraightThere) {
    start_both(true);
    const run_result result = run_with({"https_proxy=" + proxy_url, "NO_PROXY=127.0.0.1"});
    EXPECT_EQ(count_of(result.error, "XX Failed: "), 0u) << result.error;
    EXPECT_NE(result.error.find(success_box()), std::string::npos) << result.error;
    expect_two_requests(address);
    EXPECT_EQ(proxy_connections(proxy), 0u) << read_file(proxy.log_file);
}

// A proxy that refuses the tunnel (403): both transfers fail, the peer sees nothing, and the
// run ends on the offline path, never with the thank-you notice.
TEST_F(ThroughProxy, RefusedTunnelEndsOffline) {
    start_both(false);
    const run_result result = run_with({"https_proxy=" + proxy_url});
    EXPECT_EQ(count_of(result.error, "XX Failed: "), 2u) << result.error;
    EXPECT_NE(result.error.find(offline_box()), std::string::npos) << result.error;
    EXPECT_EQ(result.error.find(success_box()), std::string::npos);
    EXPECT_EQ(proxy_request_lines(proxy), std::vector<std::string>(2, tunnel_line()))
        << read_file(proxy.log_file);
    EXPECT_EQ(read_file(peer.record_dir + "/log"), "") << "nothing reached the peer";
    EXPECT_EQ(files_in_work(), std::vector<std::string>{"UCID_20261216.txt"});
}

} // namespace
