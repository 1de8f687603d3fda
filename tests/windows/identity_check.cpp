// kv-identity-check SETUP_EXE: the management-instrumentation reads and the hardware values of
// the Win32 layer against what the machine reports by other roads, and the two identity
// records that the program file's exported read_uid_from_wmi builds against those values.
//
// Oracles: the processor identification instruction run here directly, the Win32 calls made
// here directly (the wide-character ones where the layer uses the ANSI ones), Windows' own
// SHA-256 (bcrypt.dll), and, under Wine, the host's own files through the Z: drive
// (/proc/meminfo, /sys/class/net, /sys/class/dmi/id). What Wine answers for each read is
// printed, so a run shows the values it checked.
#include <winsock2.h>

#include <windows.h>

#include <bcrypt.h>
#include <cpuid.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "identity/identity_records.h"
#include "load_program.h"
#include "platform/hardware.h"
#include "platform/wmi.h"
#include "wine_check.h"

namespace {

// Converts UTF-16 to UTF-8 in two passes: the first WideCharToMultiByte call, with no output
// buffer, returns the byte count n, and the second fills a string of exactly n bytes. Because the
// input length is passed explicitly, no terminating NUL is counted or written. Empty text returns
// at once, so the calls never receive a length of 0.
std::string utf8(const std::u16string &text) {
    if (text.empty()) {
        return {};
    }
    const auto *wide = reinterpret_cast<const wchar_t *>(text.c_str());
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

// Each char becomes one UTF-16 unit by value, so the result holds only for ASCII text such as the
// class, property and query strings used here.
std::u16string widen_ascii(const std::string &text) {
    return std::u16string(text.begin(), text.end());
}

// A whole file of the host through Wine's Z: drive; false when there is none.
bool read_host_file(const std::string &unix_path, std::string *out) {
    // A host path such as "/proc/meminfo" becomes "Z:\proc\meminfo".
    std::string path = "Z:" + unix_path;
    std::replace(path.begin(), path.end(), '/', '\\');
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    // The output is cleared only after the open succeeds, so a missing file leaves the caller's
    // string untouched.
    out->clear();
    char buf[512];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out->append(buf, n);
    }
    fclose(f);
    return true;
}

// Text made only of spaces, tabs, CR or LF gives an empty string. For example, "  ab\n" has first
// 2 and last 3, so substr(2, 2) gives "ab".
std::string trimmed(std::string text) {
    const char *space = " \t\r\n";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// The twelve reads, through the layer.

enum class read_kind { text, null, failed_get, no_object, no_query };

// The default kind is no_query, so an outcome stays no_query when the layer returns no enumerator.
struct read_outcome {
    read_kind kind = read_kind::no_query;
    std::u16string value; // the last object's text, for read_kind::text
};

// Gives the label printed for each read; the "?" after the switch covers a value outside the five
// enumerators.
const char *kind_name(read_kind kind) {
    switch (kind) {
    case read_kind::text:
        return "text";
    case read_kind::null:
        return "null";
    case read_kind::failed_get:
        return "Get failed";
    case read_kind::no_object:
        return "no object";
    case read_kind::no_query:
        return "query failed";
    }
    return "?";
}

// The property of the last object that "SELECT * FROM cls" delivers, through platform/wmi.h.
read_outcome read_through_layer(const char *cls, const char *property) {
    read_outcome outcome;
    const std::u16string query = widen_ascii(std::string("SELECT * FROM ") + cls);
    const std::u16string name = widen_ascii(property);
    wmi_string *name_space = wmi_alloc_string(u"ROOT\\CIMV2");
    wmi_string *language = wmi_alloc_string(u"WQL");
    wmi_string *query_text = wmi_alloc_string(query.c_str());
    // The runtime result is kept so that the uninitialize call near the end runs only when this
    // call entered the runtime.
    const wmi_runtime runtime = wmi_initialize();
    wmi_initialize_security();
    wmi_locator *locator = wmi_create_locator();
    wmi_services *services = wmi_connect(locator, name_space);
    wmi_enumerator *objects = wmi_exec_query(services, language, query_text);
    // Only the locator and the connection are checked here; a query that fails shows up as
    // no_query in the outcome.
    wine_check(locator != nullptr && services != nullptr, "locator and ROOT\\CIMV2 connection");
    if (objects != nullptr) {
        outcome.kind = read_kind::no_object;
        wmi_object *object = nullptr;
        // Each object overwrites the outcome, so the last object delivered decides the kind and
        // the value. With no objects at all, the kind stays no_object.
        while (wmi_next(objects, &object) == wmi_next_result::object) {
            char16_t buffer[512];
            size_t units = 0;
            switch (wmi_get_text(object, name.c_str(), buffer, 512, &units)) {
            case wmi_get_result::text:
                outcome.kind = read_kind::text;
                // The unit count is clamped to the 512-unit buffer before copying.
                outcome.value.assign(buffer, units < 512 ? units : 512);
                break;
            case wmi_get_result::null:
                outcome.kind = read_kind::null;
                break;
            case wmi_get_result::failed:
                outcome.kind = read_kind::failed_get;
                break;
            }
            // Every object is released inside the loop, whatever its Get result.
            wmi_release_object(object);
        }
        wmi_release_enumerator(objects);
    }
    // Release runs in the reverse order of creation: enumerator, then services, then locator, then
    // the runtime, and finally the three strings.
    wmi_release_services(services);
    wmi_release_locator(locator);
    if (runtime == wmi_runtime::entered) {
        wmi_uninitialize();
    }
    wmi_free_string(query_text);
    wmi_free_string(language);
    wmi_free_string(name_space);
    printf("wmi %s.%s: %s \"%s\"\n", cls, property, kind_name(outcome.kind),
           utf8(outcome.value).c_str());
    return outcome;
}

// The field text that a record holds for a read: the value (cut at 255 units), "N/A" for a
// null value and for a Get that fails on an object, nothing when no object came.
std::u16string field_of(const read_outcome &r) {
    // Mirrors what the record is expected to hold. A 300-unit value keeps its first 255 units, and
    // null or failed reads give "N/A". When no object or no query came, the field is empty but its
    // separator is still appended by the caller.
    switch (r.kind) {
    case read_kind::text:
        return r.value.substr(0, 255);
    case read_kind::null:
    case read_kind::failed_get:
        return u"N/A";
    case read_kind::no_object:
    case read_kind::no_query:
        return {};
    }
    return {};
}

// The separator is the text that follows this field's value in the request record.
struct property_read {
    const char *cls;
    const char *property;
    const char *separator;
};

// The ten reads of the request record and the two of the marketing record, in record order.
constexpr property_read request_reads[] = {
    {"Win32_ComputerSystem", "SystemType", "#"},
    {"Win32_ComputerSystemProduct", "Name", "&"},
    {"Win32_ComputerSystemProduct", "UUID", "#"},
    {"Win32_Processor", "Name", "&"},
    {"Win32_Processor", "ProcessorID", "#"},
    {"Win32_ComputerSystem", "TotalPhysicalMemory", "#"},
    {"Win32_BaseBoard", "Manufacturer", "&"},
    {"Win32_BaseBoard", "SerialNumber", "#"},
    {"Win32_BIOS", "Manufacturer", "&"},
    {"Win32_BIOS", "SerialNumber", "#"},
};
// The separator field is not used for these two reads, because the marketing loop appends "#"
// literally.
constexpr property_read marketing_reads[] = {
    {"Win32_ComputerSystem", "PrimaryOwnerName", "#"},
    {"Win32_ComputerSystem", "DNSHostName", "#"},
};

// The oracles.

struct cpuid_regs {
    // Holds the four outputs of the instruction, in register order.
    unsigned eax, ebx, ecx, edx;
};

cpuid_regs cpuid_direct(unsigned function) {
    cpuid_regs r{};
    // The subleaf (ECX input) is always 0, matching hw_cpuid(1, 0) in the layer check.
    __cpuid_count(function, 0, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

std::string brand_string() {
    std::string brand;
    // Leaves 0x80000002 to 0x80000004 each give 16 bytes, in the order EAX, EBX, ECX, EDX, for 48
    // bytes in all. The bytes of each register are taken in x86 little-endian memory order.
    for (unsigned f = 0x80000002; f <= 0x80000004; ++f) {
        const cpuid_regs r = cpuid_direct(f);
        const unsigned words[4] = {r.eax, r.ebx, r.ecx, r.edx};
        brand.append(reinterpret_cast<const char *>(words), 16);
    }
    brand.resize(strlen(brand.c_str())); // the brand string is NUL-padded
    return trimmed(brand);
}

// MemTotal of the host's /proc/meminfo in bytes; 0 when it cannot be read.
unsigned long long host_memory_total() {
    std::string meminfo;
    if (!read_host_file("/proc/meminfo", &meminfo)) {
        return 0;
    }
    // sscanf starts at "MemTotal:" and converts KiB to bytes: for example, 16318412 kB becomes
    // 16710053888.
    unsigned long long kib = 0;
    const size_t at = meminfo.find("MemTotal:");
    if (at == std::string::npos || sscanf(meminfo.c_str() + at, "MemTotal: %llu kB", &kib) != 1) {
        return 0;
    }
    return kib * 1024;
}

// The hardware addresses of the host's network interfaces, as "xx:xx:xx:xx:xx:xx".
std::vector<std::string> host_adapter_addresses() {
    std::vector<std::string> found;
    WIN32_FIND_DATAA entry;
    // An empty list is returned when the directory cannot be listed, for example when no host
    // sysfs is reachable through Z:.
    HANDLE dir = FindFirstFileA("Z:\\sys\\class\\net\\*", &entry);
    if (dir == INVALID_HANDLE_VALUE) {
        return found;
    }
    do {
        std::string address;
        // Names that start with "." are skipped, which excludes "." and "..". Only interfaces
        // whose address file reads are kept.
        if (entry.cFileName[0] != '.' &&
            read_host_file(std::string("/sys/class/net/") + entry.cFileName + "/address",
                           &address)) {
            found.push_back(trimmed(address));
        }
    } while (FindNextFileA(dir, &entry));
    FindClose(dir);
    return found;
}

// The hardware digest formed here from direct Win32 calls and hashed by bcrypt.dll.
std::string oracle_hardware_digest() {
    // ECX fills the upper 32 bits. When EDX has bit 31 set, for example 0x80000000, its sign
    // extension makes the lower part 0xFFFFFFFF80000000, so the upper half prints as all F
    // whatever ECX is.
    const cpuid_regs r = cpuid_direct(1);
    // EDX widens as a signed 32-bit number: bit 31 set fills the upper half with ones.
    const uint64_t features =
        (static_cast<uint64_t>(r.ecx) << 32) |
        static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(r.edx)));
    DWORD serial = 0;
    // A failed volume query forces the serial to 0.
    if (!GetVolumeInformationW(L"C:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
        serial = 0;
    }
    unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
    ULONG size = 0;
    // The first call, with no buffer, only reports the size, and the list is allocated only when
    // that call signals ERROR_BUFFER_OVERFLOW. Only the first adapter's first six address bytes
    // are used; otherwise the MAC stays all zeros.
    if (GetAdaptersInfo(nullptr, &size) == ERROR_BUFFER_OVERFLOW) {
        std::vector<unsigned char> list(size);
        auto *first = reinterpret_cast<IP_ADAPTER_INFO *>(list.data());
        if (GetAdaptersInfo(first, &size) == ERROR_SUCCESS) {
            memcpy(mac, first->Address, 6);
        }
    }
    MEMORYSTATUSEX memory{};
    memory.dwLength = sizeof memory;
    // Total memory is 0 when the status call fails.
    const uint64_t total = GlobalMemoryStatusEx(&memory) ? memory.ullTotalPhys : 0;

    char fingerprint[128];
    snprintf(fingerprint, sizeof fingerprint,
             "CPU:%016llX|VOL:%08lX|MAC:%02X%02X%02X%02X%02X%02X|MEM:%016llX",
             static_cast<unsigned long long>(features), static_cast<unsigned long>(serial), mac[0],
             mac[1], mac[2], mac[3], mac[4], mac[5], static_cast<unsigned long long>(total));
    printf("fingerprint %s\n", fingerprint);
    // Every field is fixed-width hex, so the length is always 4+16, 5+8, 5+12 and 5+16 characters,
    // which sum to 71 and fit the 128-byte buffer.
    wine_check_number(static_cast<long long>(strlen(fingerprint)), 71, "fingerprint length");

    unsigned char digest[32] = {};
    BCRYPT_ALG_HANDLE sha256 = nullptr;
    NTSTATUS status = BCryptOpenAlgorithmProvider(&sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    // A status of 0 is success. If the provider fails to open, the digest stays as initialised,
    // and the check below records the failure.
    if (status == 0) {
        status = BCryptHash(sha256, nullptr, 0, reinterpret_cast<PUCHAR>(fingerprint),
                            static_cast<ULONG>(strlen(fingerprint)), digest, sizeof digest);
        BCryptCloseAlgorithmProvider(sha256, 0);
    }
    wine_check(status == 0, "SHA-256 of bcrypt.dll");
    std::string hex;
    // Gives 64 lowercase hex characters, two per digest byte.
    for (const unsigned char b : digest) {
        char two[3];
        snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// The checks.

void check_hardware_layer() {
    const cpuid_regs direct = cpuid_direct(1);
    hw_cpuid_result layer{};
    // The layer's result is compared field by field against the instruction run directly with the
    // same leaf and subleaf.
    hw_cpuid(1, 0, &layer);
    wine_check(layer.eax == direct.eax && layer.ebx == direct.ebx && layer.ecx == direct.ecx &&
                   layer.edx == direct.edx,
               "hw_cpuid(1, 0) gives the instruction's four results in order");

    uint32_t serial = 0;
    DWORD wide_serial = 0;
    const bool wide_ok =
        GetVolumeInformationW(L"C:\\", nullptr, 0, &wide_serial, nullptr, nullptr, nullptr, 0);
    // The layer must succeed exactly when the wide-character call does, and both serials are
    // compared either way.
    wine_check(hw_system_volume_serial(&serial) == wide_ok, "volume information of C:\\");
    wine_check_number(serial, wide_serial, "serial of C:\\");
    printf("volume serial %08X\n", static_cast<unsigned>(serial));

    uint64_t total = 0;
    wine_check(hw_total_physical_memory(&total), "hw_total_physical_memory succeeds");
    const unsigned long long host_total = host_memory_total();
    // A host total of 0 means MemTotal could not be read, and the comparison is skipped.
    if (host_total != 0) {
        // Wine counts whole pages of the host's memory and may leave out one or two; MemTotal
        // is in KiB. Within 64 KiB below it is the same memory.
        const bool same_pages = total <= host_total && host_total - total <= 65536;
        if (!same_pages) {
            wine_check_number(static_cast<long long>(total), static_cast<long long>(host_total),
                              "total memory against the host's MemTotal");
        }
    }
    printf("total memory %llu\n", static_cast<unsigned long long>(total));

    // The adapter list in the two calls the digest makes: size first, then the list.
    uint32_t size = 0;
    const uint32_t first_call = hw_get_adapter_list(nullptr, &size);
    // The host addresses are read before the early return, but they are only used when an adapter
    // exists.
    const std::vector<std::string> host = host_adapter_addresses();
    if (first_call == hw_adapters_no_data) {
        printf("no network adapter\n");
        return;
    }
    wine_check_number(first_call, hw_adapters_buffer_overflow, "first adapter list call");
    std::vector<unsigned char> list(size);
    wine_check_number(hw_get_adapter_list(list.data(), &size), hw_adapters_ok,
                      "second adapter list call");
    uint8_t address[6] = {};
    wine_check(hw_first_adapter_address(list.data(), size, address), "first adapter address");
    // A 16-byte list is too short to hold one entry, so the layer must refuse it.
    wine_check(!hw_first_adapter_address(list.data(), 16, address),
               "an adapter list too short for one entry");
    // Holds 17 characters plus NUL, in lowercase with colons to match the form of the sysfs
    // address files.
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1], address[2],
             address[3], address[4], address[5]);
    printf("first adapter %s\n", text);
    if (!host.empty()) {
        bool known = false;
        for (const std::string &a : host) {
            known = known || a == text;
        }
        wine_check(known, "first adapter address is one of the host's interfaces");
    }
}

// Chooses the oracle by property. Pairs matched by no branch, such as Win32_BIOS.SerialNumber,
// fall through to the firmware table loop, find no entry and go unchecked. Missing host files also
// skip the check.
void check_wmi_against_host(const char *cls, const char *property, const read_outcome &r) {
    const std::string got = utf8(r.value);
    const std::string what = std::string(cls) + "." + property;
    if (strcmp(property, "SystemType") == 0) {
        // Windows writes "x64-based PC"; Wine 8 answers "x64 based PC".
        if (got != "x64 based PC") {
            wine_check_bytes(got, "x64-based PC", what.c_str());
        }
    } else if (strcmp(property, "TotalPhysicalMemory") == 0) {
        uint64_t total = 0;
        hw_total_physical_memory(&total);
        // The expected text is the layer's own total in decimal, for example "16710021120".
        wine_check_bytes(got, std::to_string(total), what.c_str());
    } else if (strcmp(cls, "Win32_Processor") == 0 && strcmp(property, "Name") == 0) {
        wine_check_bytes(got, brand_string(), what.c_str());
    } else if (strcmp(property, "ProcessorID") == 0) {
        const cpuid_regs regs = cpuid_direct(1);
        char id[17];
        // Builds 16 uppercase hex digits, with EDX first and then EAX, from leaf 1.
        snprintf(id, sizeof id, "%08X%08X", regs.edx, regs.eax);
        wine_check_bytes(got, id, what.c_str());
    } else {
        // The firmware-table values, where the host has firmware tables to compare with.
        struct dmi_file {
            const char *cls, *property, *file;
        };
        constexpr dmi_file files[] = {
            {"Win32_ComputerSystemProduct", "Name", "product_name"},
            {"Win32_ComputerSystemProduct", "UUID", "product_uuid"},
            {"Win32_BaseBoard", "Manufacturer", "board_vendor"},
            {"Win32_BaseBoard", "SerialNumber", "board_serial"},
            {"Win32_BIOS", "Manufacturer", "bios_vendor"},
        };
        for (const dmi_file &f : files) {
            std::string host;
            if (strcmp(f.cls, cls) == 0 && strcmp(f.property, property) == 0 &&
                read_host_file(std::string("/sys/class/dmi/id/") + f.file, &host)) {
                host = trimmed(host);
                // The host UUID is uppercased before comparing, so the value read through the
                // layer must be in capitals.
                if (strcmp(f.file, "product_uuid") == 0) {
                    for (char &c : host) {
                        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
                    }
                }
                wine_check_bytes(got, host, what.c_str());
            }
        }
    }
}

// Reads units up to the first zero, so the buffer must be zero-terminated; the zero-filled vectors
// in check_records provide this.
std::u16string units_of(const uint16_t *buffer) {
    std::u16string text;
    for (size_t i = 0; buffer[i] != 0; ++i) {
        text += static_cast<char16_t>(buffer[i]);
    }
    return text;
}

void check_records(HMODULE program) {
    auto read_uid = reinterpret_cast<decltype(read_uid_from_wmi) *>(
        reinterpret_cast<void *>(GetProcAddress(program, "read_uid_from_wmi")));
    if (read_uid == nullptr) {
        wine_check(false, "read_uid_from_wmi is exported");
        return;
    }
    // The expected request record is a fixed prefix, the oracle digest and a fixed middle part.
    // Each of the ten field texts then follows, each with its own separator, in table order.
    std::u16string want_request =
        u"KESTRAVONIX/C#" + widen_ascii(oracle_hardware_digest()) + u"#KESTRA/VONIX#";
    for (const property_read &p : request_reads) {
        const read_outcome r = read_through_layer(p.cls, p.property);
        // Each read is checked against the host oracles before its field text joins the expected
        // record.
        check_wmi_against_host(p.cls, p.property, r);
        want_request += field_of(r) + widen_ascii(p.separator);
    }
    std::u16string want_marketing;
    for (const property_read &p : marketing_reads) {
        want_marketing += field_of(read_through_layer(p.cls, p.property)) + u"#";
    }

    // The buffers are zero-filled so that units_of finds an end even when the builder writes less.
    std::vector<uint16_t> request(KV_REQUEST_BUFFER_UNITS, 0);
    std::vector<uint16_t> marketing(KV_MARKETING_BUFFER_UNITS, 0);
    // The product name is passed as zero-terminated 16-bit units.
    const uint16_t product[] = {'K', 'E', 'S', 'T', 'R', 'A', '/', 'V', 'O', 'N', 'I', 'X', 0};
    // The call is bracketed by two clock reads, so the stamp can be checked against every second
    // the call could have seen.
    const time_t before = time(nullptr);
    read_uid(request.data(), marketing.data(), product);
    const time_t after = time(nullptr);

    const std::u16string got_request = units_of(request.data());
    printf("request record   %s\n", utf8(got_request).c_str());
    wine_check_bytes(utf8(got_request), utf8(want_request), "request record");

    // The marketing record ends with the UTC time of the call and "#".
    const std::u16string got_marketing = units_of(marketing.data());
    printf("marketing record %s\n", utf8(got_marketing).c_str());
    // The 19-character stamp plus "#" gives 20 units.
    const size_t time_units = 20; // "YYYY-MM-DDThh:mm:ss#"
    wine_check(got_marketing.size() == want_marketing.size() + time_units,
               "marketing record length");
    wine_check_bytes(utf8(got_marketing.substr(0, want_marketing.size())), utf8(want_marketing),
                     "marketing record owner and host fields");
    bool in_window = false;
    // Each second from before to after is tried, so a call that crosses a second boundary still
    // matches. The size guard keeps substr from going out of range on a short record.
    for (time_t t = before; t <= after && got_marketing.size() >= time_units; ++t) {
        char stamp[32];
        strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S#", gmtime(&t));
        in_window = in_window || utf8(got_marketing.substr(got_marketing.size() - time_units)) ==
                                     std::string(stamp);
    }
    wine_check(in_window, "marketing record time is the UTC time of the call");
}

} // namespace

// Exits with 2 on bad usage and 1 when the program file does not load. The hardware layer is
// checked before the records, which repeat the twelve reads and print each one.
int main(int argc, char **argv) {
    if (argc != 2) {
        fputs("usage: kv-identity-check SETUP_EXE\n", stderr);
        return 2;
    }
    HMODULE program = load_program(argv[1]);
    if (program == nullptr) {
        return 1;
    }
    check_hardware_layer();
    check_records(program);
    return wine_check_finish("kv-identity-check");
}
