// The support tool's --check-key on this machine's own request record, and the registration
// service's --new-signing-key: real programs, real files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "identity/identity_records.h"
#include "identity/machine_identifiers.h"
#include "key_issue.h"
#include "text_output.h"

namespace {

// mkdtemp rewrites the trailing XXXXXX of the local buffer in place with a unique suffix and
// creates that directory. The function returns the edited path, or an empty string if creation
// fails.
std::string temp_dir() {
    char path[] = "/tmp/kv-key-test-XXXXXX";
    return mkdtemp(path) != nullptr ? path : "";
}

void write_file(const std::string &path, const std::string &text) {
    // The temporary stream is opened in binary mode, so the text is written byte for byte. It is
    // closed at the end of this statement, so the file is complete before the next line runs.
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// This machine's request record as the service would store it (UTF-8).
std::string this_machine_record() {
    // Both buffers are zero-filled, so the record always ends at a zero unit even if the reader
    // fills fewer units than the buffer holds.
    std::vector<uint16_t> request(KV_REQUEST_BUFFER_UNITS, 0);
    std::vector<uint16_t> marketing(KV_MARKETING_BUFFER_UNITS, 0);
    const uint16_t product[] = {'K', 'E', 'S', 'T', 'R', 'A', '/', 'V', 'O', 'N', 'I', 'X', 0};
    read_uid_from_wmi(request.data(), marketing.data(), product);
    std::u16string units;
    // Copies UTF-16 units up to the first zero or the end of the buffer, whichever comes first.
    for (size_t i = 0; i < request.size() && request[i] != 0; ++i) {
        units += static_cast<char16_t>(request[i]);
    }
    std::string utf8;
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_TRUE(utf8_of_utf16(units, &utf8));
    return utf8;
}

// The record with its digest and the values of some identifying fields replaced.
std::string changed(std::string record, bool digest, size_t identifiers) {
    std::string_view fields[request_field_count];
    EXPECT_TRUE(split_record_fields(std::string_view(record), identity_record::request, fields));
    std::string out;
    for (size_t i = 0; i < request_field_count; ++i) {
        std::string value(fields[i]);
        // Field 1 is the hardware digest. It becomes 64 'f' characters, or 64 'e' when the old
        // value starts with 'f', so it always differs from the original. For example, a digest
        // "f3a..." becomes "eee...e".
        if (i == 1 && digest) {
            value = std::string(64, value[0] == 'f' ? 'e' : 'f');
        }
        // The first `identifiers` places listed in machine_identifier_places are overwritten. With
        // 3, those places become "OTHER-0", "OTHER-1" and "OTHER-2".
        for (size_t k = 0; k < identifiers; ++k) {
            if (i == machine_identifier_places[k]) {
                value = "OTHER-" + std::to_string(k);
            }
        }
        // Each field is followed by the separator the request layout gives it, so the rebuilt
        // record splits the same way as the original.
        out += value + fields_of(identity_record::request)[i].separator;
    }
    return out;
}

run_result check_with_tool(const std::string &key_file, const std::string &hex,
                           const std::string &date = "2026-12-17") {
    run_options options;
    options.arguments = {"--check-key", key_file, "--verifying-key", hex, "--date", date};
    return run_program(KV_IDENTITY_TOOL, options, false);
}

// Only the first four bytes are given; aggregate initialisation zeroes the other 28. The fixed
// seed yields the same signing key on every run.
const uint8_t seed[32] = {42, 1, 2, 3};

TEST(key_tool, check_key_names_the_verdict_and_the_fields_that_differ) {
    const std::string dir = temp_dir();
    signing_key key;
    ASSERT_TRUE(signing_key_from_seed(seed, &key));
    const std::string hex = verifying_key_hex(key.public_key());
    const std::string record = this_machine_record();
    std::string_view fields[request_field_count];
    ASSERT_TRUE(split_record_fields(std::string_view(record), identity_record::request, fields));
    size_t usable = 0;
    // Counts the identifier places whose value is not a placeholder. The expected "binding:" line
    // below depends on whether at least two are usable.
    for (const size_t place : machine_identifier_places) {
        usable += is_placeholder_identifier(fields[place]) ? 0 : 1;
    }

    // Issues a key of the given kind for a record, with fixed address, features and issue day. It
    // writes the key text to a file in dir and returns that path.
    auto issue_for = [&](const std::string &rec, kv_key_kind kind, const std::string &name) {
        key_order order;
        order.kind = kind;
        order.request_record = rec;
        order.address = "support@example.com";
        order.issued = {2026, 12, 1};
        order.features = {"designer"};
        issued_key out;
        std::string error;
        EXPECT_TRUE(issue_key(order, key, &out, &error)) << error;
        write_file(dir + "/" + name, out.text);
        return dir + "/" + name;
    };

    run_result r = check_with_tool(issue_for(record, KV_KEY_KIND_PRODUCT, "here.key"), hex);
    EXPECT_EQ(r.exit_code, 0) << r.output << r.error;
    // rfind with position 0 matches only at the start, so this checks that the output begins with
    // the verdict and kind lines.
    EXPECT_EQ(r.output.rfind("verdict: valid\nkind: product key\n", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("agrees: request.hardware_digest\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("features: designer\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("differs:"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(usable >= 2 ? "binding: hardware digest, or 2"
                                        : "binding: hardware digest alone"),
              std::string::npos)
        << r.output;

    // Issued for another digest and other identifiers: every bound field differs, and the
    // line shows both values.
    r = check_with_tool(issue_for(changed(record, true, 3), KV_KEY_KIND_PRODUCT, "other.key"), hex);
    // A key judged and refused gives exit code 1.
    EXPECT_EQ(r.exit_code, 1) << r.output << r.error;
    EXPECT_EQ(r.output.rfind("verdict: another machine\n", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("differs: request.hardware_digest: key "), std::string::npos)
        << r.output;
    // The differs line must end with this machine's own digest, field 1 of the unchanged record.
    EXPECT_NE(r.output.find(", this machine " + std::string(fields[1]) + "\n"), std::string::npos)
        << r.output;

    // The evaluation key is checked on a day after its last day, so the tool must report it as
    // expired and show both days.
    r = check_with_tool(issue_for(record, KV_KEY_KIND_EVALUATION, "evaluation.key"), hex,
                        "2026-12-31");
    EXPECT_EQ(r.exit_code, 1) << r.output << r.error;
    EXPECT_EQ(r.output.rfind("verdict: expired\nkind: evaluation key\n", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("last day: 2026-12-30 (today: 2026-12-31)\n"), std::string::npos)
        << r.output;

    // Another verifying key: a bad signature, and nothing of the key shown.
    std::string other_hex = hex;
    // Changing the first hex digit gives a different verifying key of the same length. The output
    // must then be exactly the one verdict line.
    other_hex[0] = other_hex[0] == '0' ? '1' : '0';
    r = check_with_tool(dir + "/here.key", other_hex);
    EXPECT_EQ(r.output, "verdict: bad signature\n");

    r = check_with_tool(dir + "/missing.key", hex);
    // A missing key file and a malformed hex key give exit code 2, apart from the 0 and 1 of a key
    // that was actually judged.
    EXPECT_EQ(r.exit_code, 2);
    r = check_with_tool(dir + "/here.key", "abc");
    EXPECT_EQ(r.exit_code, 2);
    std::filesystem::remove_all(dir);
}

TEST(key_tool, new_signing_key_file_is_private_and_never_printed) {
    const std::string dir = temp_dir();
    const std::string file = dir + "/signing.key";
    run_options options;
    options.arguments = {"--new-signing-key", file};
    const run_result made = run_program(KV_SERVICE_BINARY, options, false);
    ASSERT_EQ(made.exit_code, 0) << made.output << made.error;

    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits; the file must be readable and writable by
    // its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string secret = read_file(file);
    ASSERT_EQ(secret.rfind("kv-signing-key-1 ", 0), 0u);
    // The prefix "kv-signing-key-1 " is 17 characters, so the seed's 64 hex digits start at offset
    // 17.
    const std::string seed_hex = secret.substr(17, 64);
    // The seed must appear on neither standard output nor standard error.
    EXPECT_EQ(made.output.find(seed_hex), std::string::npos) << "the seed was printed";
    EXPECT_EQ(made.error.find(seed_hex), std::string::npos) << "the seed was printed";

    // The printed public half is the file's, and so is the header's.
    signing_key key;
    std::string error;
    // Loading the file back gives the public half, which the printed line and the header's define
    // must both match.
    ASSERT_TRUE(load_signing_key_file(file, &key, &error)) << error;
    const std::string hex = verifying_key_hex(key.public_key());
    EXPECT_NE(made.output.find("verifying key: " + hex + "\n"), std::string::npos) << made.output;
    const std::string header = read_file(file + ".verifying-key.h");
    EXPECT_NE(header.find("#define KV_VERIFYING_KEY_HEX \"" + hex + "\"\n"), std::string::npos)
        << header;
    EXPECT_EQ(header.find(seed_hex), std::string::npos);
    // The header as the product's build takes it: a C file, warnings as errors, that prints
    // the initializer's bytes, and one that includes it without using it.
    write_file(dir + "/uses.c", "#include <stdio.h>\n#include \"signing.key.verifying-key.h\"\n"
                                "static const uint8_t k[KV_KEY_VERIFYING_KEY_BYTES] =\n"
                                "    KV_VERIFYING_KEY_INITIALIZER;\n"
                                "int main(void) {\n"
                                "    for (int i = 0; i < KV_KEY_VERIFYING_KEY_BYTES; ++i)\n"
                                "        printf(\"%02x\", k[i]);\n"
                                "    return 0;\n}\n");
    // unused.c only includes the header. Under -Wall -Wextra -Werror, any unused-definition
    // warning from the header would fail the build.
    write_file(dir + "/unused.c", "#include \"signing.key.verifying-key.h\"\n"
                                  "int unused(void) { return 0; }\n");
    for (const char *source : {"uses.c", "unused.c"}) {
        run_options compile;
        compile.arguments = {
            "-std=c11",        "-Wall", "-Wextra", "-Werror", "-I",
            KV_SOURCE_DIR,     "-I",    dir,       "-o",      dir + "/" + source + ".out",
            dir + "/" + source};
        // unused.c has no main, so "-c" is put in front to compile it to an object file only.
        if (std::string(source) == "unused.c") {
            compile.arguments.insert(compile.arguments.begin(), "-c");
        }
        const run_result compiled = run_program(KV_C_COMPILER, compile, false);
        ASSERT_EQ(compiled.exit_code, 0) << source << "\n" << compiled.output << compiled.error;
    }
    const run_result printed = run_program(dir + "/uses.c.out", run_options{}, false);
    EXPECT_EQ(printed.output, hex);

    // Never over an existing file.
    const run_result again = run_program(KV_SERVICE_BINARY, options, false);
    EXPECT_NE(again.exit_code, 0);
    EXPECT_EQ(read_file(file), secret);

    // Refused once its group or others may read it, and for a file that is not a key.
    struct {
        mode_t mode;
        bool loads;
    } modes[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}, {0620, false}};
    for (const auto &m : modes) {
        ASSERT_EQ(chmod(file.c_str(), m.mode), 0);
        signing_key k;
        error.clear();
        EXPECT_EQ(load_signing_key_file(file, &k, &error), m.loads) << std::oct << m.mode;
        // Even on refusal, the error text never carries the seed.
        EXPECT_EQ(error.find(seed_hex), std::string::npos);
    }
    const std::string not_key = dir + "/not.key";
    // The header is correct but 'g' is not a hex digit. Loading fails and the key must stay
    // unloaded.
    write_file(not_key, "kv-signing-key-1 " + std::string(64, 'g') + "\n");
    chmod(not_key.c_str(), 0600);
    signing_key k;
    EXPECT_FALSE(load_signing_key_file(not_key, &k, &error));
    EXPECT_FALSE(k.loaded());
    std::filesystem::remove_all(dir);
}

} // namespace
