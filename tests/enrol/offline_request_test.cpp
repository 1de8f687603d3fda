// write_offline_request_file on its own: the layout of the file, values shorter than their
// share of it, which are written as far as they go and never read past their end, and folders
// where the file cannot be made: read-only, full, or with a folder under the file's name.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "enrol/offline_request.h"

namespace {

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

struct file_case {
    const char *name;
    std::string req, marketing; // as seal_records makes them, or shorter
    const char *len_request, *len_marketing;
    std::string expected;
};

TEST(OfflineRequestFile, WritesTheSharesOfEachValue) {
    const std::string req = std::string(1365, 'R') + "Q==";
    const std::string marketing = std::string(683, 'M') + "=";
    const file_case cases[] = {
        {"full values", req, marketing, "600", "74",
         std::string(1024, 'R') + "\n600\n" + std::string(512, 'M') + "\n74"},
        {"short values", "abc", "", "0", "1234567890", "abc\n0\n\n1234567890"},
    };
    const std::string path = testing::TempDir() + "offline_request_test.txt";
    for (const file_case &c : cases) {
        sealed_form_values values = {};
        std::string req_text = c.req, marketing_text = c.marketing;
        values.req = req_text.data();
        values.marketing = marketing_text.data();
        snprintf(values.len_request, sizeof values.len_request, "%s", c.len_request);
        snprintf(values.len_marketing, sizeof values.len_marketing, "%s", c.len_marketing);
        EXPECT_TRUE(write_offline_request_file(path.c_str(), &values)) << c.name;
        EXPECT_EQ(read_all(path), c.expected) << c.name;
    }
    unlink(path.c_str());
}

TEST(OfflineRequestFile, ValuesNotMadeGiveNoneOfTheirBytes) {
    const std::string path = testing::TempDir() + "offline_request_test_null.txt";
    sealed_form_values values = {}; // what seal_records leaves when it cannot make them
    EXPECT_TRUE(write_offline_request_file(path.c_str(), &values));
    EXPECT_EQ(read_all(path), "\n\n\n");
    unlink(path.c_str());
    EXPECT_FALSE(write_offline_request_file(path.c_str(), nullptr));
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "no values, no file";
}

sealed_form_values full_values(std::string *req, std::string *marketing) {
    *req = std::string(1368, 'R');
    *marketing = std::string(684, 'M');
    sealed_form_values values = {};
    values.req = req->data();
    values.marketing = marketing->data();
    snprintf(values.len_request, sizeof values.len_request, "%s", "600");
    snprintf(values.len_marketing, sizeof values.len_marketing, "%s", "74");
    return values;
}

std::set<std::string> names_in(const std::string &folder) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// An older file of the name is replaced, and a link of the name is replaced itself: the file
// it points to is left as it was.
TEST(OfflineRequestFile, ReplacesAFileOrALinkOfItsName) {
    const std::string folder = testing::TempDir() + "offline_request_replace";
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const std::string path = folder + "/UCID_20261216.txt";
    const std::string elsewhere = folder + "/elsewhere.txt";
    std::string req, marketing;
    const sealed_form_values values = full_values(&req, &marketing);
    const std::string expected =
        std::string(1024, 'R') + "\n600\n" + std::string(512, 'M') + "\n74";

    std::ofstream(path, std::ios::binary) << std::string(5000, 'x');
    EXPECT_TRUE(write_offline_request_file(path.c_str(), &values));
    EXPECT_EQ(read_all(path), expected);

    unlink(path.c_str());
    std::ofstream(elsewhere, std::ios::binary) << "keep me";
    ASSERT_EQ(symlink("elsewhere.txt", path.c_str()), 0);
    EXPECT_TRUE(write_offline_request_file(path.c_str(), &values));
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(read_all(path), expected);
    EXPECT_EQ(read_all(elsewhere), "keep me");
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"UCID_20261216.txt", "elsewhere.txt"}));
    std::filesystem::remove_all(folder);
}

// How the folder is made unwritable, in a mount namespace of the child's own: a file system of
// its own (tmpfs) mounted read-only, or of one page that a filler file already takes. As root a
// folder's permission bits stop nothing, so the kernel has to refuse the writes.
enum class folder_kind { read_only, full, folder_of_the_name };

// Exit codes of the child.
constexpr int refused_cleanly = 0; // false, and nothing of the file in the folder
constexpr int claimed_success = 1;
constexpr int left_something = 2; // false, but a file (cut, or temporary) stayed behind
constexpr int no_namespace = 3;

bool write_text(const char *path, const char *text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
    close(fd);
    return ok;
}

// A mount namespace of our own, with a user namespace when we are not root.
bool own_mount_namespace() {
    if (unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return false;
        }
        char map[64];
        snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(uid));
        if (!write_text("/proc/self/uid_map", map) || !write_text("/proc/self/setgroups", "deny")) {
            return false;
        }
        snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(gid));
        if (!write_text("/proc/self/gid_map", map)) {
            return false;
        }
    }
    return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

[[noreturn]] void write_in_child(const std::string &folder, folder_kind kind) {
    if (!own_mount_namespace()) {
        _exit(no_namespace);
    }
    const unsigned long flags = kind == folder_kind::read_only ? MS_RDONLY : 0;
    if (mount("kv-offline-test", folder.c_str(), "tmpfs", flags, "size=4k") != 0) {
        _exit(no_namespace);
    }
    const std::string path = folder + "/UCID_20261216.txt";
    std::set<std::string> before;
    if (kind == folder_kind::full) {
        std::ofstream(folder + "/filler", std::ios::binary) << std::string(4096, 'f');
    } else if (kind == folder_kind::folder_of_the_name) {
        std::filesystem::create_directory(path);
    }
    before = names_in(folder);
    std::string req, marketing;
    const sealed_form_values values = full_values(&req, &marketing);
    if (write_offline_request_file(path.c_str(), &values)) {
        _exit(claimed_success);
    }
    const bool clean = names_in(folder) == before &&
                       (kind != folder_kind::folder_of_the_name || std::filesystem::is_empty(path));
    _exit(clean ? refused_cleanly : left_something);
}

TEST(OfflineRequestFile, FoldersWhereTheFileCannotBeMade) {
    const struct {
        const char *name;
        folder_kind kind;
    } cases[] = {
        {"read-only folder", folder_kind::read_only},
        {"full disk", folder_kind::full},
        {"a folder under the file's name", folder_kind::folder_of_the_name},
    };
    const std::string folder = testing::TempDir() + "offline_request_mount";
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    for (const auto &c : cases) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            write_in_child(folder, c.kind);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        if (WEXITSTATUS(status) == no_namespace) {
            GTEST_SKIP() << "no mount namespace for a file system of the test's own";
        }
        EXPECT_NE(WEXITSTATUS(status), claimed_success) << c.name << ": reported as written";
        EXPECT_EQ(WEXITSTATUS(status), refused_cleanly) << c.name << ": left a file behind";
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "the mounts were the child's own";
    std::filesystem::remove_all(folder);
}

} // namespace
