// The identity logic on this machine's real Linux implementation: the shape of both records
// and their agreement with the machine's own sources, and the support tool's output.
#include "identity/hardware_digest.h"
#include "identity/identity_records.h"
#include "identity/record_builder.h"
#include "platform/hardware.h"
#include "test_helpers.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <ctime>
#include <pwd.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// One field as the sink reported it, copied into owned strings so later checks do not depend on
// the pointers the callback received; value gives an ASCII view for comparison with std::string,
// while units keeps the exact UTF-16.
struct field {
    identity_record record;
    std::string name;
    std::string value; // ASCII-only rendering; non-ASCII units become '?'
    std::u16string units;
};

// Zero-filled buffers of the exported sizes, so each record starts empty and the builder writes
// from unit 0; fields collects the sink's reports in the order they arrive.
struct built {
    std::vector<uint16_t> request = std::vector<uint16_t>(KV_REQUEST_BUFFER_UNITS, 0);
    std::vector<uint16_t> marketing = std::vector<uint16_t>(KV_MARKETING_BUFFER_UNITS, 0);
    std::vector<field> fields;
};

// Builds both records from this machine's real sources with a fixed product name; the capture-less
// lambda reaches b only through the context pointer, which is why &b is passed as the last
// argument.
built build_on_this_machine() {
    built b;
    // The trailing 0 marks the end of the product name for the builder.
    const uint16_t product[] = {'K', 'E', 'S', 'T', 'R', 'A', '/', 'V', 'O', 'N', 'I', 'X', 0};
    build_identity_records(
        b.request.data(), b.marketing.data(), product,
        [](void *context, const identity_field *f) {
            field out{f->layout->record, std::string(f->layout->name), {}, {}};
            for (size_t i = 0; i < f->length; ++i) {
                out.units.push_back(static_cast<char16_t>(f->units[i]));
                // Units at or above 0x80 become '?' in value only; units keeps them unchanged for
                // exact comparison.
                out.value.push_back(f->units[i] < 0x80 ? static_cast<char>(f->units[i]) : '?');
            }
            static_cast<built *>(context)->fields.push_back(out);
        },
        &b);
    return b;
}

// Stops at the first 0 unit or at the end of the vector, whichever comes first, so an unterminated
// buffer still yields its whole content.
std::u16string text_of(const std::vector<uint16_t> &units) {
    std::u16string s;
    for (size_t i = 0; i < units.size() && units[i] != 0; ++i)
        s.push_back(static_cast<char16_t>(units[i]));
    return s;
}

// Hex of the SHA-256 over the fingerprint's bytes; field 1 and the tool's digest line are compared
// against this text directly.
std::string sha256_hex(const std::string &text) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t *>(text.data()), text.size(), digest);
    return to_hex(digest, sizeof digest);
}

std::string this_fingerprint() {
    hardware_info info{};
    read_hardware_info(&info);
    // Room for the formatted fingerprint plus its terminator.
    char text[hardware_fingerprint_length + 1];
    format_hardware_fingerprint(&info, text);
    return text;
}

// Whole seconds in UTC, in the same fixed-width shape as the stamp field, so plain string
// comparison orders them in time.
std::string utc_now_text() {
    time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return text;
}

// GECOS full name up to its first comma, or the login name when that part is empty; empty text
// when the user has no password entry.
std::string expected_owner() {
    passwd *pw = getpwuid(getuid());
    if (pw == nullptr)
        return "";
    std::string gecos = pw->pw_gecos != nullptr ? pw->pw_gecos : "";
    std::string full = gecos.substr(0, gecos.find(','));
    return full.empty() ? pw->pw_name : full;
}

std::string expected_host() {
    char name[256] = {};
    // One byte is held back so the buffer stays terminated even if the name is truncated; only the
    // part before the first dot is expected.
    gethostname(name, sizeof name - 1);
    std::string host = name;
    return host.substr(0, host.find('.'));
}

TEST(IdentityOnThisMachine, RecordsHaveTheirShapeAndMatchTheMachine) {
    // The clock is read before and after the build so the stamp field can be checked to lie
    // between the two readings.
    std::string before = utc_now_text();
    built b = build_on_this_machine();
    std::string after = utc_now_text();

    // Thirteen request fields followed by three marketing fields.
    ASSERT_EQ(b.fields.size(), 16u);
    // The records are exactly their fields with the separators between them.
    const char16_t separators[] = u"####&#&##&#&####";
    std::u16string request, marketing;
    for (size_t i = 0; i < b.fields.size(); ++i)
        (i < 13 ? request : marketing) += b.fields[i].units + separators[i];
    EXPECT_EQ(show(text_of(b.request)), show(request));
    EXPECT_EQ(show(text_of(b.marketing)), show(marketing));
    EXPECT_EQ(text_of(b.request).substr(0, 14), u"KESTRAVONIX/C#");

    std::string fingerprint = this_fingerprint();
    EXPECT_TRUE(std::regex_match(fingerprint,
                                 std::regex("CPU:[0-9A-F]{16}\\|VOL:[0-9A-F]{8}\\|MAC:[0-9A-F]{12}"
                                            "\\|MEM:[0-9A-F]{16}")))
        << fingerprint;
    // Field 1 must be the hex SHA-256 of the formatted fingerprint string.
    EXPECT_EQ(b.fields[1].value, sha256_hex(fingerprint));
    EXPECT_EQ(b.fields[2].value, "KESTRA/VONIX");

    hardware_info info{};
    read_hardware_info(&info);
    hw_cpuid_result leaf1{};
    hw_cpuid(1, 0, &leaf1);
    char processor_id[17];
    // EDX then EAX of CPUID leaf 1, each as eight upper-case hex digits: edx 0x078BFBFF and eax
    // 0x00A50F00 give 078BFBFF00A50F00.
    snprintf(processor_id, sizeof processor_id, "%08X%08X", leaf1.edx, leaf1.eax);
#if defined(__x86_64__)
    EXPECT_EQ(b.fields[3].value, "x64-based PC");
#endif
    EXPECT_FALSE(b.fields[6].value.empty()) << "processor brand string";
    // The brand field must not begin with a space.
    EXPECT_EQ(b.fields[6].value.front() == ' ', false);
    EXPECT_EQ(b.fields[7].value, processor_id);
    EXPECT_EQ(b.fields[8].value, std::to_string(info.total_memory));
    EXPECT_NE(info.total_memory, 0u);

    // Firmware values: a class without a source on this machine gives empty fields; present
    // but unreadable ones give N/A; otherwise some text.
    struct stat st {};
    // Only when the DMI directory is absent is the content of the firmware fields known; otherwise
    // it varies by machine and is not checked.
    if (stat("/sys/class/dmi/id", &st) != 0) {
        for (int i : {4, 5, 9, 10, 11, 12})
            EXPECT_EQ(b.fields[i].value, "") << b.fields[i].name;
    }

    EXPECT_EQ(b.fields[13].value, expected_owner());
    EXPECT_EQ(b.fields[14].value, expected_host());
    const std::string &stamp = b.fields[15].value;
    EXPECT_TRUE(std::regex_match(stamp, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d")))
        << stamp;
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);

    // The same machine gives the same request record on the next reading.
    built again = build_on_this_machine();
    // Only the request record is compared, since the marketing record carries the time and may
    // differ between builds.
    EXPECT_EQ(show(text_of(again.request)), show(text_of(b.request)));
}

#ifdef KV_IDENTITY_TOOL
TEST(IdentityOnThisMachine, SupportToolPrintsFingerprintDigestAndEveryField) {
    // Runs the support tool as a child process and reads its standard output line by line.
    FILE *pipe = popen(KV_IDENTITY_TOOL, "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> lines;
    char buf[4096];
    while (fgets(buf, sizeof buf, pipe) != nullptr) {
        std::string line = buf;
        ASSERT_FALSE(line.empty());
        // A line without a newline fails here, which also catches a line longer than buf, since
        // fgets then returns it in pieces.
        ASSERT_EQ(line.back(), '\n') << line;
        line.pop_back();
        lines.push_back(line);
    }
    int status = pclose(pipe);
    // The tool must end normally with exit status 0.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // Each field under its stable name, with its management-instrumentation source beside it.
    const char *names[] = {
        "fingerprint",
        "digest",
        "request.prefix",
        "request.hardware_digest",
        "request.product",
        "request.system_type [Win32_ComputerSystem.SystemType]",
        "request.system_product_name [Win32_ComputerSystemProduct.Name]",
        "request.system_product_uuid [Win32_ComputerSystemProduct.UUID]",
        "request.processor_name [Win32_Processor.Name]",
        "request.processor_id [Win32_Processor.ProcessorID]",
        "request.total_physical_memory [Win32_ComputerSystem.TotalPhysicalMemory]",
        "request.board_maker [Win32_BaseBoard.Manufacturer]",
        "request.board_serial_number [Win32_BaseBoard.SerialNumber]",
        "request.firmware_maker [Win32_BIOS.Manufacturer]",
        "request.firmware_serial_number [Win32_BIOS.SerialNumber]",
        "marketing.owner_name [Win32_ComputerSystem.PrimaryOwnerName]",
        "marketing.host_name [Win32_ComputerSystem.DNSHostName]",
        "marketing.utc_time"};
    // Exactly one line per name, in this order.
    ASSERT_EQ(lines.size(), std::size(names));
    std::vector<std::string> values;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string prefix = std::string(names[i]) + ": ";
        ASSERT_EQ(lines[i].substr(0, prefix.size()), prefix) << lines[i];
        // A value that could not be read goes on with the reason: "  (why: ...)".
        const std::string rest = lines[i].substr(prefix.size());
        // Drops any reason suffix so only the value itself is compared.
        values.push_back(rest.substr(0, rest.find("  (why: ")));
    }
    EXPECT_EQ(values[0], this_fingerprint());
    EXPECT_EQ(values[1], sha256_hex(values[0]));
    // The record's hardware digest field and the separately printed digest must agree.
    EXPECT_EQ(values[3], values[1]);
    // The prefix is printed without its separator.
    EXPECT_EQ(values[2], "KESTRAVONIX/C");
    EXPECT_EQ(values[4], "KESTRA/VONIX");
    EXPECT_EQ(values[16], expected_host());
}
#endif

} // namespace
