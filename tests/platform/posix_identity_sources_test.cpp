// The Linux stand-ins for the hardware and WMI seams, on fixture trees (through the file root
// hook) and on this machine.
#include "platform/clock.h"
#include "platform/failure_notes.h"
#include "platform/hardware.h"
#include "platform/posix/file_root.h"
#include "platform/wmi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A fixture tree under a fresh temporary directory, removed at the end of the test.
class fixture_tree {
  public:
    // mkdtemp rewrites the six X characters in place and creates the directory, so each fixture
    // gets its own root and one test's files never show up in another's tree.
    fixture_tree() {
        char pattern[] = "/tmp/kv-identity-fixture-XXXXXX";
        root_ = mkdtemp(pattern);
    }
    ~fixture_tree() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(root_, ignored);
        // Clearing the hook here means tests that set no root, such as the ones reading this
        // machine, never read a tree that has just been removed.
        posix_set_file_root(nullptr);
    }
    fixture_tree(const fixture_tree &) = delete;
    fixture_tree &operator=(const fixture_tree &) = delete;

    // Parent directories are created first, so a path of any depth works. Binary mode writes the
    // content byte for byte, which lets tests control trailing line feeds exactly.
    void file(const std::string &path, const std::string &content) const {
        fs::path p = root_ / path;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    // Root bypasses file permissions, so a directory where the file is expected stands for a
    // file that exists but cannot be read.
    void unreadable(const std::string &path) const {
        // This only makes a directory. When nothing is placed inside it, the same call also stands
        // for an empty directory, as with sys/class/net in the notes test.
        fs::create_directories(root_ / path);
    }
    std::string root() const {
        return root_.string();
    }

  private:
    fs::path root_;
};

// Writes the four attribute files of one fixture interface, each ended by a line feed. For
// example, ("eth4", 4, 1, 6, "02:FC:00:00:00:01") yields sys/class/net/eth4/ifindex containing
// "4\n".
void add_interface(const fixture_tree &t, const std::string &name, int index, int type,
                   int addr_len, const std::string &address) {
    std::string base = "sys/class/net/" + name + "/";
    t.file(base + "ifindex", std::to_string(index) + "\n");
    t.file(base + "type", std::to_string(type) + "\n");
    t.file(base + "addr_len", std::to_string(addr_len) + "\n");
    t.file(base + "address", address + "\n");
}

// The first adapter's address through the two-call protocol, or nullopt with the answer.
std::optional<std::vector<uint8_t>> first_adapter(uint32_t *answer) {
    // The first call passes a null buffer and a size of 0 to ask for the needed length. Only
    // buffer_overflow means there is a list to fetch; no_data or any other answer ends the probe
    // with that answer.
    uint32_t size = 0;
    *answer = hw_get_adapter_list(nullptr, &size);
    if (*answer != hw_adapters_buffer_overflow)
        return std::nullopt;
    std::vector<uint8_t> list(size);
    // filled carries the buffer's capacity into the second call, and whatever that call leaves in
    // it bounds what hw_first_adapter_address parses.
    uint32_t filled = size;
    *answer = hw_get_adapter_list(list.data(), &filled);
    // Six bytes, because only six-byte addresses can be first; ib0's 20-byte address below is
    // passed over.
    uint8_t address[6];
    if (*answer != hw_adapters_ok || !hw_first_adapter_address(list.data(), filled, address))
        return std::nullopt;
    return std::vector<uint8_t>(address, address + 6);
}

TEST(PosixHardware, FirstAdapterIsTheLowestIndexNonLoopbackWithStableSixByteAddress) {
    fixture_tree t;
    add_interface(t, "lo", 1, 772, 6, "00:00:00:00:00:00");
    add_interface(t, "tun0", 6, 65534, 0, "");               // no hardware address
    add_interface(t, "ib0", 3, 32, 20, "80:00:00:48:fe:80"); // not 6 bytes
    add_interface(t, "eth9", 9, 1, 6, "aa:bb:cc:dd:ee:ff");
    add_interface(t, "eth4", 4, 1, 6, "02:FC:00:00:00:01");
    add_interface(t, "bad5", 5, 1, 6, "02:fc:00:zz:00:01"); // malformed address
    add_interface(t, "ifb0", 2, 1, 6, "de:24:38:6d:95:37"); // random address, new at each boot
    t.file("sys/class/net/ifb0/addr_assign_type", "1\n");
    t.file("sys/class/net/eth4/addr_assign_type", "0\n");
    t.file("sys/class/net/bonding_masters", ""); // a plain file among the links
    // In index order: lo (1) is loopback, ifb0 (2) is marked random, ib0 (3) is not six bytes, and
    // eth4 (4) wins. Its uppercase hex digits parse the same as lowercase.
    posix_set_file_root(t.root().c_str());
    uint32_t answer = 0;
    std::optional<std::vector<uint8_t>> address = first_adapter(&answer);
    ASSERT_TRUE(address) << "answer " << answer;
    EXPECT_EQ(*address, (std::vector<uint8_t>{0x02, 0xFC, 0x00, 0x00, 0x00, 0x01}));
}

TEST(PosixHardware, AdapterListAnswersLikeGetAdaptersInfo) {
    {
        fixture_tree t;
        add_interface(t, "lo", 1, 772, 6, "00:00:00:00:00:00");
        posix_set_file_root(t.root().c_str());
        uint32_t size = 0;
        // With only loopback present the list is empty, so the answer is no_data rather than
        // overflow.
        EXPECT_EQ(hw_get_adapter_list(nullptr, &size), hw_adapters_no_data);
    }
    {
        fixture_tree t; // no /sys/class/net at all
        posix_set_file_root(t.root().c_str());
        uint32_t size = 0;
        // A missing net directory must give some answer other than ok or overflow. The test does
        // not fix which one.
        uint32_t answer = hw_get_adapter_list(nullptr, &size);
        EXPECT_NE(answer, hw_adapters_ok);
        EXPECT_NE(answer, hw_adapters_buffer_overflow);
    }
    {
        fixture_tree t;
        add_interface(t, "eth0", 2, 1, 6, "02:00:00:00:00:02");
        add_interface(t, "eth1", 3, 1, 6, "02:00:00:00:00:03");
        posix_set_file_root(t.root().c_str());
        uint32_t size = 0;
        ASSERT_EQ(hw_get_adapter_list(nullptr, &size), hw_adapters_buffer_overflow);
        ASSERT_GT(size, 0u);
        std::vector<uint8_t> list(size);
        // A buffer one byte short is refused with overflow again, and the size is rewritten to the
        // full need.
        uint32_t short_size = size - 1;
        EXPECT_EQ(hw_get_adapter_list(list.data(), &short_size), hw_adapters_buffer_overflow);
        EXPECT_EQ(short_size, size);
        uint8_t address[6] = {};
        // A length of 1 or a null list is too little to hold an entry, so no address comes back.
        EXPECT_FALSE(hw_first_adapter_address(list.data(), 1, address));
        EXPECT_FALSE(hw_first_adapter_address(nullptr, size, address));
    }
}

TEST(PosixHardware, ThisMachineAnswersEverySource) {
    hw_cpuid_result leaf0{};
    hw_cpuid(0, 0, &leaf0);
#if defined(__x86_64__) || defined(__i386__)
    // Leaf 0 puts the highest standard function in EAX and the vendor string in EBX, EDX, ECX, in
    // that order. A full 12-character result shows none of those bytes was zero.
    EXPECT_GE(leaf0.eax, 1u) << "highest standard CPUID function";
    char vendor[13] = {};
    memcpy(vendor, &leaf0.ebx, 4);
    memcpy(vendor + 4, &leaf0.edx, 4);
    memcpy(vendor + 8, &leaf0.ecx, 4);
    EXPECT_EQ(strlen(vendor), 12u) << vendor;
#endif

    // The two variables start different, so equal results prove that both calls wrote a value.
    uint32_t serial = 0, again = 1;
    ASSERT_TRUE(hw_system_volume_serial(&serial));
    ASSERT_TRUE(hw_system_volume_serial(&again));
    EXPECT_EQ(serial, again);
    struct statvfs st {};
    ASSERT_EQ(statvfs("/", &st), 0);
    auto fsid = static_cast<uint64_t>(st.f_fsid);
    // The 64-bit fsid is folded to 32 bits by XOR of its halves. For example, fsid
    // 0x0000000100000002 gives 0x00000001 ^ 0x00000002 = 3.
    EXPECT_EQ(serial, static_cast<uint32_t>(fsid ^ (fsid >> 32)));

    uint64_t total = 0;
    ASSERT_TRUE(hw_total_physical_memory(&total));
    uint64_t pages = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES));
    // The expected total is the page count times the page size. For example, 4,000,000 pages of
    // 4096 bytes gives 16,384,000,000.
    EXPECT_EQ(total, pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
}

// Runs a query through the seam as read_wmi_property does and returns, per object, the value
// of each named property: the text, "<null>" or "<failed>".
std::optional<std::vector<std::vector<std::u16string>>>
query(const char16_t *wql, std::vector<std::u16string> properties,
      const char16_t *name_space = u"ROOT\\CIMV2", const char16_t *language = u"WQL") {
    // Resources are taken in the order read_wmi_property uses and released below in reverse:
    // strings, runtime, security, locator, services, enumerator.
    wmi_string *ns = wmi_alloc_string(name_space);
    wmi_string *lang = wmi_alloc_string(language);
    wmi_string *text = wmi_alloc_string(wql);
    const wmi_runtime runtime = wmi_initialize();
    wmi_initialize_security();
    wmi_locator *locator = wmi_create_locator();
    wmi_services *services = wmi_connect(locator, ns);
    wmi_enumerator *e = wmi_exec_query(services, lang, text);
    // result stays nullopt when no enumerator came back. Callers can then tell a refused query
    // from an accepted one with zero objects, which is objects{}.
    std::optional<std::vector<std::vector<std::u16string>>> result;
    if (e != nullptr) {
        result.emplace();
        wmi_object *object = nullptr;
        while (wmi_next(e, &object) == wmi_next_result::object) {
            std::vector<std::u16string> values;
            for (const std::u16string &p : properties) {
                char16_t buf[512];
                size_t units = 0;
                switch (wmi_get_text(object, p.c_str(), buf, 512, &units)) {
                case wmi_get_result::text:
                    // The min caps the copy at the buffer's 512 units, whatever count comes back
                    // in units.
                    values.emplace_back(buf, std::min<size_t>(units, 512));
                    break;
                case wmi_get_result::null:
                    values.emplace_back(u"<null>");
                    break;
                case wmi_get_result::failed:
                    values.emplace_back(u"<failed>");
                    break;
                }
            }
            result->push_back(values);
            wmi_release_object(object);
        }
        wmi_release_enumerator(e);
    }
    wmi_release_services(services);
    wmi_release_locator(locator);
    // The runtime is left only when wmi_initialize answered entered.
    if (runtime == wmi_runtime::entered) {
        wmi_uninitialize();
    }
    wmi_free_string(text);
    wmi_free_string(lang);
    wmi_free_string(ns);
    return result;
}

using objects = std::vector<std::vector<std::u16string>>;

TEST(PosixWmi, FirmwareTablesGiveValuesNullsAndMissingObjects) {
    fixture_tree t;
    t.file("sys/class/dmi/id/product_name", "Box \xF0\x9F\x98\x80 Pro\n");
    t.file("sys/class/dmi/id/product_uuid", "4c4c4544-0042-3510-8054-b7c04f4a3232\n");
    t.file("sys/class/dmi/id/bios_vendor", "Gr\xC3\xBC\xC3\x9F\xE2\x82\xAC Co\n\n");
    t.unreadable("sys/class/dmi/id/product_serial");
    // No board_vendor and no board_serial: the machine has no board object.
    posix_set_file_root(t.root().c_str());

    // The UUID comes back in uppercase, and the four-byte UTF-8 emoji becomes a surrogate pair.
    EXPECT_EQ(
        query(u"SELECT * FROM Win32_ComputerSystemProduct", {u"Name", u"UUID", u"Vendor"}),
        (objects{{u"Box \U0001F600 Pro", u"4C4C4544-0042-3510-8054-B7C04F4A3232", u"<failed>"}}));
    // One trailing line feed is the file's, a second one the value's.
    EXPECT_EQ(query(u"SELECT * FROM Win32_BIOS", {u"Manufacturer", u"SerialNumber"}),
              (objects{{u"Gr\u00fc\u00df\u20ac Co\n", u"<null>"}}));
    // With no board files the query still succeeds, but it yields no object, so the result is an
    // empty list rather than nullopt.
    EXPECT_EQ(query(u"SELECT * FROM Win32_BaseBoard", {u"Manufacturer"}), objects{});

    // A board whose vendor file is missing but whose serial is present: one object.
    t.unreadable("sys/class/dmi/id/board_serial");
    // One present file, even an unreadable one, is enough for the board object to exist. Each
    // property whose file cannot be read is null.
    EXPECT_EQ(query(u"SELECT * FROM Win32_BaseBoard", {u"Manufacturer", u"SerialNumber"}),
              (objects{{u"<null>", u"<null>"}}));
}

std::string taken_notes() {
    char notes[1024];
    // The notes come back as a std::string read up to the first zero in the buffer.
    platform_take_notes(notes, sizeof notes);
    return notes;
}

// The support tool's notes of why a value is missing: the file and its error, nothing when the
// notes are off (as in the program), and nothing for a value that was read.
TEST(PosixFailureNotes, SayWhichSourceFailedAndWhyOnlyWhenTurnedOn) {
    fixture_tree t;
    t.file("sys/class/dmi/id/bios_vendor", "Vendor\n");
    t.unreadable("sys/class/dmi/id/product_serial");
    // This only leaves an empty net directory, so the adapter reads find no interfaces and answer
    // no_data.
    t.unreadable("sys/class/net");
    posix_set_file_root(t.root().c_str());
    const std::string dmi = t.root() + "/sys/class/dmi/id/";
    uint32_t answer = 0;

    // With notes off the same failures still happen, but nothing is recorded, so the take below is
    // empty.
    platform_notes_enable(false);
    EXPECT_EQ(query(u"SELECT * FROM Win32_BIOS", {u"SerialNumber"}), (objects{{u"<null>"}}));
    EXPECT_EQ(query(u"SELECT * FROM Win32_BaseBoard", {u"Manufacturer"}), objects{});
    EXPECT_EQ(first_adapter(&answer), std::nullopt);
    EXPECT_EQ(taken_notes(), "");

    platform_notes_enable(true);
    EXPECT_EQ(query(u"SELECT * FROM Win32_BIOS", {u"Manufacturer"}), (objects{{u"Vendor"}}));
    EXPECT_EQ(taken_notes(), "");
    EXPECT_EQ(query(u"SELECT * FROM Win32_BIOS", {u"SerialNumber"}), (objects{{u"<null>"}}));
    // A note has the form "full path: error text". Reading a directory as a file gives "is a
    // directory".
    EXPECT_EQ(taken_notes(), dmi + "product_serial: is a directory");
    EXPECT_EQ(query(u"SELECT * FROM Win32_BaseBoard", {u"Manufacturer"}), objects{});
    // A missing board object produces one note that names both files it looked for.
    EXPECT_EQ(taken_notes(), dmi + "board_vendor and board_serial: no such file or directory");
    EXPECT_EQ(first_adapter(&answer), std::nullopt);
    EXPECT_EQ(answer, hw_adapters_no_data);
    // The adapter note joins the sysfs reason with the GetAdaptersInfo answer as a number.
    EXPECT_EQ(taken_notes(),
              "/sys/class/net: no adapter with a fixed address; GetAdaptersInfo: 232");
    EXPECT_EQ(taken_notes(), "") << "taking the notes forgets them";
    platform_notes_enable(false);
}

TEST(PosixWmi, MalformedUtf8BecomesReplacementCharacters) {
    fixture_tree t;
    struct row {
        const char *why;
        std::string bytes;
        std::u16string expected;
    } rows[] = {
        {"lone continuation byte", "a\x80z", u"a\uFFFDz"},
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"truncated sequence at the end", "ok\xE2\x82", u"ok\uFFFD\uFFFD"},
        {"largest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"three-byte form", "\xE2\x82\xAC", u"\u20ac"},
    };
    posix_set_file_root(t.root().c_str());
    for (const row &r : rows) {
        // Each row overwrites board_vendor with bytes that end in no line feed, so the expected
        // text is the whole decoded file. Every invalid byte becomes its own U+FFFD; the overlong
        // C0 AF, for instance, gives two.
        t.file("sys/class/dmi/id/board_vendor", r.bytes);
        EXPECT_EQ(query(u"SELECT * FROM Win32_BaseBoard", {u"Manufacturer"}),
                  (objects{{r.expected}}))
            << r.why;
    }
}

TEST(PosixWmi, OneProcessorObjectPerPhysicalPackage) {
    fixture_tree t;
    // Four logical processors name physical ids 0, 1, 0, 1, so they make two packages and two
    // objects.
    t.file("proc/cpuinfo", "processor\t: 0\nphysical id\t: 0\n\nprocessor\t: 1\nphysical id\t: 1\n"
                           "\nprocessor\t: 2\nphysical id\t: 0\n\nprocessor\t: 3\nphysical id\t: "
                           "1\n");
    posix_set_file_root(t.root().c_str());
    auto cpus = query(u"SELECT * FROM Win32_Processor", {u"Name", u"ProcessorID"});
    ASSERT_TRUE(cpus);
#if defined(__x86_64__) || defined(__i386__)
    ASSERT_EQ(cpus->size(), 2u);
    hw_cpuid_result leaf1{};
    hw_cpuid(1, 0, &leaf1);
    char id[17];
    // ProcessorID is expected as EDX, then EAX, of leaf 1, each as eight uppercase hex digits. id
    // has 17 bytes to leave room for the terminator.
    snprintf(id, sizeof id, "%08X%08X", leaf1.edx, leaf1.eax);
    EXPECT_EQ((*cpus)[1][1], std::u16string(id, id + 16));
    EXPECT_FALSE((*cpus)[0][0].empty());
    // The name must have no leading or trailing spaces.
    EXPECT_NE((*cpus)[0][0].front(), u' ');
    EXPECT_NE((*cpus)[0][0].back(), u' ');

    // A processor entry with no physical id line still yields one object.
    t.file("proc/cpuinfo", "processor\t: 0\n"); // no package named: one object
    cpus = query(u"SELECT * FROM Win32_Processor", {u"ProcessorID"});
    ASSERT_TRUE(cpus);
    EXPECT_EQ(cpus->size(), 1u);
#endif
}

TEST(PosixWmi, ComputerSystemSpeaksAsWindowsDoes) {
    auto cs = query(
        u"SELECT * FROM Win32_ComputerSystem",
        {u"SystemType", u"TotalPhysicalMemory", u"DNSHostName", u"PrimaryOwnerName", u"Domain"});
    ASSERT_TRUE(cs);
    ASSERT_EQ(cs->size(), 1u);
    const std::vector<std::u16string> &v = (*cs)[0];
#if defined(__x86_64__)
    EXPECT_EQ(v[0], u"x64-based PC");
#endif
    uint64_t total = 0;
    ASSERT_TRUE(hw_total_physical_memory(&total));
    std::string digits = std::to_string(total);
    EXPECT_EQ(v[1], std::u16string(digits.begin(), digits.end()));
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    // DNSHostName is expected to be the host name cut at its first dot. For example,
    // "box.example.lan" gives "box".
    std::string short_host = std::string(host).substr(0, std::string(host).find('.'));
    EXPECT_EQ(v[2], std::u16string(short_host.begin(), short_host.end()));
    EXPECT_FALSE(v[3].empty());
    // Domain is expected as <failed>, while PrimaryOwnerName only has to be non-empty.
    EXPECT_EQ(v[4], u"<failed>");
}

TEST(PosixWmi, OnlyTheKnownNamespaceLanguageAndQueriesAnswer) {
    // A wrong namespace or language, an unknown class, or any text after the class name (such as a
    // WHERE clause) makes the query refused, giving nullopt. The case-insensitive match is checked
    // on the next accepted line.
    EXPECT_FALSE(query(u"SELECT * FROM Win32_ComputerSystem", {}, u"ROOT\\DEFAULT"));
    EXPECT_FALSE(query(u"SELECT * FROM Win32_ComputerSystem", {}, u"ROOT\\CIMV2", u"SQL"));
    EXPECT_FALSE(query(u"SELECT * FROM Win32_NoSuchClass", {}));
    EXPECT_FALSE(query(u"SELECT * FROM Win32_ComputerSystem WHERE 1=1", {}));
    EXPECT_TRUE(query(u"select * from win32_computersystem", {}, u"root\\cimv2", u"wql"));
    EXPECT_EQ(wmi_alloc_string(nullptr), nullptr);
    // The object is preset to a non-null dummy, so the test can see a failed wmi_next set it back
    // to null.
    wmi_object *object = reinterpret_cast<wmi_object *>(1);
    EXPECT_EQ(wmi_next(nullptr, &object), wmi_next_result::failed);
    EXPECT_EQ(object, nullptr);
}

TEST(PosixClock, BrokenDownTimeIsUtcNow) {
    time_t before = time(nullptr);
    clock_utc_time t{};
    clock_system_time(&t);
    int64_t now = clock_now_seconds();
    time_t after = time(nullptr);
    EXPECT_GE(now, static_cast<int64_t>(before));
    EXPECT_LE(now, static_cast<int64_t>(after));
    struct tm broken {};
    // tm_year counts from 1900 and tm_mon from 0. timegm reads the fields as UTC, so a local
    // broken-down time would land outside the window unless the zone is UTC.
    broken.tm_year = t.year - 1900;
    broken.tm_mon = t.month - 1;
    broken.tm_mday = t.day;
    broken.tm_hour = t.hour;
    broken.tm_min = t.minute;
    broken.tm_sec = t.second;
    time_t seconds = timegm(&broken);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

} // namespace
