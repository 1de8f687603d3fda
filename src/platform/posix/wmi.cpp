/*
 * Answers a fixed set of WMI-style queries on POSIX by building rows in memory from firmware files
 * under /sys/class/dmi/id, /proc/cpuinfo, CPUID and system calls, behind the same handle functions
 * that wrap WMI on Windows. The usual order is: make a locator, connect, run a query, pull rows
 * with wmi_next, read text properties, then release each handle. wmi_connect accepts only
 * ROOT\CIMV2 and wmi_exec_query only WQL. run_query matches the whole query text
 * case-insensitively and fills a vector that the enumerator then owns. wmi_next hands out heap
 * copies of its rows one at a time. A value that failed to read keeps its file and errno, and
 * wmi_get_text notes them only when that value is asked for.
 */
#include "platform/wmi.h"
#include "platform/failure_notes.h"
#include "platform/posix/file_root.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <pwd.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

// Owns a copy of the text: wmi_alloc_string makes it and wmi_free_string deletes it.
struct wmi_string {
    std::u16string text;
};

// Carries no state; only a non-null address matters to wmi_connect.
struct wmi_locator {};

// Carries no state; wmi_connect hands one out only for ROOT\CIMV2, and wmi_exec_query needs it
// non-null.
struct wmi_services {};

// One result row; its properties stay in the order run_query builds them, and wmi_get_text looks
// them up by case-insensitive name.
struct wmi_object {
    struct property {
        std::u16string name;
        std::optional<std::u16string> value; // nullopt: a null value
        std::string failed_file;             // for a null value: the file that could not be read
        int failed_errno = 0;                // and why
    };
    std::vector<property> properties;
};

// Owns every row of one query; next is the index of the row that wmi_next copies out next, and it
// only grows.
struct wmi_enumerator {
    std::vector<wmi_object> objects;
    size_t next = 0;
};

namespace {

// Firmware values are short; /proc/cpuinfo runs to about 1.5 KiB per logical processor.
constexpr size_t max_value_bytes = 64 * 1024;
constexpr size_t max_cpuinfo_bytes = 16 * 1024 * 1024;

// Compares a UTF-16 text with an ASCII one, folding only a-z to upper case, so u"select * from
// win32_bios" equals "SELECT * FROM Win32_BIOS"; a length mismatch returns false at once.
bool equal_ascii_nocase(std::u16string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i];
        char y = b[i];
        if (x >= u'a' && x <= u'z')
            x = static_cast<char16_t>(x - u'a' + u'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 'a' + 'A');
        // Widening through unsigned char keeps a byte such as 0xE9 at 0xE9, rather than letting a
        // signed char turn it into a large unit.
        if (x != static_cast<unsigned char>(y))
            return false;
    }
    return true;
}

// The property names are ASCII in both texts.
bool equal_ascii_nocase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i];
        char16_t y = b[i];
        if (x >= u'a' && x <= u'z')
            x = static_cast<char16_t>(x - u'a' + u'A');
        if (y >= u'a' && y <= u'z')
            y = static_cast<char16_t>(y - u'a' + u'A');
        if (x != y)
            return false;
    }
    return true;
}

// UTF-8 to UTF-16. A byte that does not start or continue a well-formed sequence (overlong
// forms, encoded surrogates and values past U+10FFFF included) becomes one U+FFFD.
std::u16string utf16_from_utf8(std::string_view in) {
    std::u16string out;
    size_t i = 0;
    while (i < in.size()) {
        auto b0 = static_cast<unsigned char>(in[i]);
        // The sequence length follows from the lead byte: 0xC0, 0xC1, 0xF5..0xFF and a lone
        // continuation byte 0x80..0xBF all give 0, and so one U+FFFD.
        size_t len = b0 < 0x80                  ? 1
                     : b0 >= 0xC2 && b0 <= 0xDF ? 2
                     : b0 >= 0xE0 && b0 <= 0xEF ? 3
                     : b0 >= 0xF0 && b0 <= 0xF4 ? 4
                                                : 0;
        // The lead byte keeps only its payload bits; for example, 0xE2 gives 0x02 in a three-byte
        // form.
        char32_t cp = len == 1 ? b0 : len == 2 ? b0 & 0x1F : len == 3 ? b0 & 0x0F : b0 & 0x07;
        // A sequence cut short by the end of the input fails here, before any continuation byte is
        // read.
        bool ok = len != 0 && i + len <= in.size();
        for (size_t k = 1; ok && k < len; ++k) {
            auto b = static_cast<unsigned char>(in[i + k]);
            if ((b & 0xC0) != 0x80)
                ok = false;
            // Example: E2 82 AC gives ((0x02<<6 | 0x02)<<6) | 0x2C = 0x20AC.
            cp = (cp << 6) | (b & 0x3F);
        }
        // Two-byte leads from 0xC2 already exclude overlong forms, so only three- and four-byte
        // forms are checked here for overlong values, surrogates and values past U+10FFFF.
        if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                   (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
            ok = false;
        // Only the lead byte is dropped, and the following bytes are read again as possible
        // starts: E2 82 41 gives U+FFFD, then U+FFFD for 0x82, then 'A'.
        if (!ok) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        // Example: U+1F600 minus 0x10000 is 0xF600, which gives the pair 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

// Each byte becomes one unit; this is used for property names, decimal numbers, the CPUID
// identifier and the CPU brand text.
std::u16string utf16_from_ascii(std::string_view in) {
    return std::u16string(in.begin(), in.end());
}

// A property whose value comes from no file.
wmi_object::property plain(std::u16string name, std::optional<std::u16string> value) {
    // An empty failed file and errno 0 mean that wmi_get_text notes nothing when this value is
    // null.
    return {std::move(name), std::move(value), {}, 0};
}

// lstat rather than stat, so a link that is present counts even when its target is missing.
bool path_present(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The bytes of an open file, or nullopt when reading fails.
std::optional<std::string> read_open_file(int fd, size_t max_bytes) {
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0) {
            // A read interrupted by a signal is retried rather than reported as a failure.
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (got == 0)
            break;
        // The append is capped at the room left, so data never exceeds max_bytes; with 65,000 of
        // 65,536 bytes held, only 536 of the next 4096 are kept.
        data.append(buf, std::min(static_cast<size_t>(got), max_bytes - data.size()));
        // Reading stops at the limit; the rest of the file is neither read nor reported.
        if (data.size() >= max_bytes)
            break;
    }
    return data;
}

// The first max_bytes bytes of a file, or nullopt when it cannot be opened or read (a
// directory in its place among the causes); errno then says why.
std::optional<std::string> read_file(const std::string &path, size_t max_bytes) {
    // O_CLOEXEC keeps the descriptor out of any program started by exec.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // The file is closed also when the heap fails while it is read.
    std::optional<std::string> data;
    try {
        data = read_open_file(fd, max_bytes);
    } catch (...) {
        close(fd);
        throw;
    }
    // The reason of a failed read outlives the close, for the support tool's notes.
    const int error = errno;
    close(fd);
    errno = error;
    return data;
}

// The property name of a firmware file's value; a file that cannot be read gives a null value
// that remembers the file and why.
wmi_object::property dmi_property(const char *name, const char *file, bool upper_case) {
    // Every path read here starts with posix_file_root().
    const std::string path = posix_file_root() + "/sys/class/dmi/id/" + file;
    std::optional<std::string> data = read_file(path, max_value_bytes);
    // errno still holds read_file's reason, because read_file restores it after close.
    if (!data)
        return {utf16_from_ascii(name), std::nullopt, path, errno};
    // Only one trailing newline is dropped; other whitespace stays in the value.
    if (!data->empty() && data->back() == '\n')
        data->pop_back();
    // Only a-f are raised, so "abcd-12ef" becomes "ABCD-12EF" and every other character stays as
    // read.
    if (upper_case)
        std::transform(data->begin(), data->end(), data->begin(), [](char c) {
            return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
        });
    // The value goes through utf16_from_utf8, so malformed bytes become U+FFFD.
    return {utf16_from_ascii(name), utf16_from_utf8(*data), {}, 0};
}

// The class's one object when either of its two firmware files is present.
void add_dmi_object(std::vector<wmi_object> *objects, const char *name_a, const char *file_a,
                    const char *name_b, const char *file_b, bool upper_b) {
    // The object is added when at least one file exists; a missing one then gives a null value
    // that remembers ENOENT.
    std::string dir = posix_file_root() + "/sys/class/dmi/id/";
    if (!path_present(dir + file_a) && !path_present(dir + file_b)) {
        // With neither file present nothing is added, so the query yields zero rows; the note
        // names both paths.
        platform_note_errno((dir + file_a + " and " + file_b).c_str(), ENOENT);
        return;
    }
    // Properties are in the order name_a, then name_b; only file_b's value may be raised to upper
    // case.
    objects->push_back(
        wmi_object{{dmi_property(name_a, file_a, false), dmi_property(name_b, file_b, upper_b)}});
}

// Chosen at compile time by the target architecture; on any other architecture the value is null.
std::optional<std::u16string> system_type() {
#if defined(__x86_64__)
    return u"x64-based PC";
#elif defined(__i386__)
    return u"X86-based PC";
#elif defined(__aarch64__)
    return u"ARM64-based PC";
#else
    return std::nullopt;
#endif
}

std::optional<std::u16string> total_physical_memory() {
    // The same reading as hw_total_physical_memory, as GlobalMemoryStatusEx is on Windows.
    struct sysinfo info {};
    if (sysinfo(&info) != 0)
        return std::nullopt;
    // totalram counts units of mem_unit bytes, and the product is taken in 64 bits: 2,000,000
    // units of 4096 bytes gives 8192000000.
    return utf16_from_ascii(std::to_string(static_cast<uint64_t>(info.totalram) * info.mem_unit));
}

std::optional<std::u16string> primary_owner_name() {
    // sysconf gives -1 when there is no fixed bound, and 16384 bytes are used then.
    long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size_hint > 0 ? static_cast<size_t>(size_hint) : 16384);
    passwd pw{};
    passwd *found = nullptr;
    // An error and a missing entry for the uid both give a null value.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    std::string_view gecos = pw.pw_gecos != nullptr ? pw.pw_gecos : "";
    // The full name is the GECOS text before the first comma; with no comma, find gives npos and
    // the whole text is kept, so "Full Name,Room,," gives "Full Name".
    std::string_view full_name = gecos.substr(0, gecos.find(','));
    // An empty full name falls back to the login name.
    return utf16_from_utf8(full_name.empty() ? std::string_view(pw.pw_name) : full_name);
}

std::optional<std::u16string> dns_host_name() {
    // The array starts zeroed and one byte is held back, so the text stays terminated even if
    // gethostname truncates without a terminator.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return std::nullopt;
    std::string_view host(name);
    // Only the first label is kept: "host.example.org" gives "host".
    return utf16_from_utf8(host.substr(0, host.find('.')));
}

// Counts distinct "physical id" values in /proc/cpuinfo: lines reading ": 0" and ": 1" give 2. No
// such line, or an unreadable file, counts as one package.
size_t processor_package_count() {
    std::optional<std::string> info =
        read_file(posix_file_root() + "/proc/cpuinfo", max_cpuinfo_bytes);
    std::set<std::string> ids;
    if (info) {
        std::string_view rest(*info);
        while (!rest.empty()) {
            size_t eol = rest.find('\n');
            std::string_view line = rest.substr(0, eol);
            rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
            // Lines are matched on their first 11 characters, the length of "physical id".
            if (line.substr(0, 11) != "physical id")
                continue;
            size_t colon = line.find(':');
            if (colon != std::string_view::npos)
                ids.emplace(line.substr(colon + 1));
        }
    }
    return ids.empty() ? 1 : ids.size();
}

void add_processor_objects(std::vector<wmi_object> *objects) {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 1 puts the processor signature in EAX and feature flags in EDX; the identifier is EDX
    // then EAX as 16 hex digits, which fits the 17-byte buffer with its terminator.
    __cpuid(1, eax, ebx, ecx, edx);
    char id[17];
    snprintf(id, sizeof id, "%08X%08X", edx, eax);

    std::optional<std::u16string> name;
    // Brand leaves 0x80000002 to 0x80000004 are read only when the highest extended leaf reaches
    // 0x80000004; otherwise Name stays null.
    if (static_cast<unsigned>(__get_cpuid_max(0x80000000, nullptr)) >= 0x80000004u) {
        uint32_t brand[12] = {};
        for (unsigned i = 0; i < 3; ++i)
            __cpuid(0x80000002 + i, brand[4 * i], brand[4 * i + 1], brand[4 * i + 2],
                    brand[4 * i + 3]);
        char text[49] = {};
        // 48 bytes go into a zeroed 49-byte buffer, so the text is terminated even when the
        // processor fills all 48.
        memcpy(text, brand, 48);
        std::string_view s(text);
        size_t first = s.find_first_not_of(' ');
        s = first == std::string_view::npos ? std::string_view() : s.substr(first);
        // For an empty s, find_last_not_of gives npos and npos + 1 wraps to 0, so the text stays
        // empty.
        s = s.substr(0, s.find_last_not_of(' ') + 1);
        name = utf16_from_ascii(s);
    }
    wmi_object cpu{{plain(u"Name", name), plain(u"ProcessorID", utf16_from_ascii(id))}};
    // Each package gets an identical copy, because CPUID here reads only the processor running
    // this code.
    for (size_t n = processor_package_count(); n > 0; --n)
        objects->push_back(cpu);
#else
    (void)objects;
#endif
}

// The objects of "SELECT * FROM <class>", or false when the query names no class we answer.
bool run_query(std::u16string_view query, std::vector<wmi_object> *objects) {
    // The whole query text is compared, so a WHERE clause, a property list instead of *, or extra
    // spaces match no class.
    if (equal_ascii_nocase(query, "SELECT * FROM Win32_ComputerSystem")) {
        objects->push_back(wmi_object{{plain(u"SystemType", system_type()),
                                       plain(u"TotalPhysicalMemory", total_physical_memory()),
                                       plain(u"PrimaryOwnerName", primary_owner_name()),
                                       plain(u"DNSHostName", dns_host_name())}});
    } else if (equal_ascii_nocase(query, "SELECT * FROM Win32_ComputerSystemProduct")) {
        add_dmi_object(objects, "Name", "product_name", "UUID", "product_uuid", true);
    } else if (equal_ascii_nocase(query, "SELECT * FROM Win32_BaseBoard")) {
        add_dmi_object(objects, "Manufacturer", "board_vendor", "SerialNumber", "board_serial",
                       false);
    } else if (equal_ascii_nocase(query, "SELECT * FROM Win32_BIOS")) {
        add_dmi_object(objects, "Manufacturer", "bios_vendor", "SerialNumber", "product_serial",
                       false);
    } else if (equal_ascii_nocase(query, "SELECT * FROM Win32_Processor")) {
        add_processor_objects(objects);
    } else {
        // An unknown class makes wmi_exec_query return null, unlike a known class that yields no
        // rows.
        return false;
    }
    return true;
}

} // namespace

// There is no runtime to enter, so every call reports entered.
wmi_runtime wmi_initialize() {
    return wmi_runtime::entered;
}

void wmi_initialize_security() {}

void wmi_uninitialize() {}

// No exception leaves this layer: its callers are C functions (read_uid_from_wmi), and a read
// that cannot allocate is a failed read. Each function that builds values catches what the
// standard library throws and gives its failure result.

wmi_string *wmi_alloc_string(const char16_t *text) {
    if (text == nullptr)
        return nullptr;
    try {
        // The text is copied up to its first zero unit.
        return new wmi_string{std::u16string(text)};
    } catch (...) {
        return nullptr;
    }
}

void wmi_free_string(wmi_string *string) {
    delete string;
}

wmi_locator *wmi_create_locator() {
    // The nothrow form gives null instead of throwing when allocation fails.
    return new (std::nothrow) wmi_locator{};
}

// The handles are COM interface pointers on Windows, hence not const here either.
// cppcheck-suppress constParameter
wmi_services *wmi_connect(wmi_locator *locator, const wmi_string *name_space) {
    // Only ROOT\CIMV2 is accepted, in any letter case; the locator itself holds nothing.
    if (locator == nullptr || name_space == nullptr ||
        !equal_ascii_nocase(name_space->text, "ROOT\\CIMV2"))
        return nullptr;
    return new (std::nothrow) wmi_services{};
}

// cppcheck-suppress constParameter
wmi_enumerator *wmi_exec_query(wmi_services *services, const wmi_string *language,
                               const wmi_string *query) {
    // Only the WQL language is accepted, in any letter case.
    if (services == nullptr || language == nullptr || query == nullptr ||
        !equal_ascii_nocase(language->text, "WQL"))
        return nullptr;
    try {
        std::vector<wmi_object> objects;
        if (!run_query(query->text, &objects))
            return nullptr;
        // The enumerator takes the rows by move and starts at the first one.
        return new wmi_enumerator{std::move(objects), 0};
    } catch (...) {
        return nullptr;
    }
}

// Hands out the rows in order as separately owned heap copies, each to be freed with
// wmi_release_object; the enumerator keeps its own rows.
wmi_next_result wmi_next(wmi_enumerator *enumerator, wmi_object **object) {
    *object = nullptr;
    if (enumerator == nullptr)
        return wmi_next_result::failed;
    if (enumerator->next >= enumerator->objects.size())
        return wmi_next_result::done;
    try {
        *object = new wmi_object(enumerator->objects[enumerator->next]);
    } catch (...) {
        return wmi_next_result::failed;
    }
    // The position advances only after the copy succeeds, so after a failed allocation the next
    // call tries the same row again.
    ++enumerator->next;
    return wmi_next_result::object;
}

// The lookup is case-insensitive and stops at the first property with a matching name.
wmi_get_result wmi_get_text(wmi_object *object, const char16_t *property, char16_t *out,
                            size_t capacity, size_t *value_units) {
    *value_units = 0;
    if (object == nullptr || property == nullptr)
        return wmi_get_result::failed;
    std::u16string_view wanted(property);
    for (const wmi_object::property &p : object->properties) {
        if (!equal_ascii_nocase(wanted, p.name))
            continue;
        // The failure is noted now, when the value is asked for, not when the query ran.
        if (!p.value) {
            if (!p.failed_file.empty())
                platform_note_errno(p.failed_file.c_str(), p.failed_errno);
            return wmi_get_result::null;
        }
        // At most capacity units are copied and out is not terminated; value_units gives the full
        // length, so a 10-unit value with capacity 4 copies 4 and reports 10.
        std::copy_n(p.value->data(), std::min(capacity, p.value->size()), out);
        *value_units = p.value->size();
        return wmi_get_result::text;
    }
    // A name that no property carries is a failure, not a null value.
    return wmi_get_result::failed;
}

// Deleting null does nothing, so every release accepts the null that a failed call returns.
void wmi_release_object(wmi_object *object) {
    delete object;
}

void wmi_release_enumerator(wmi_enumerator *enumerator) {
    delete enumerator;
}

void wmi_release_services(wmi_services *services) {
    delete services;
}

void wmi_release_locator(wmi_locator *locator) {
    delete locator;
}
