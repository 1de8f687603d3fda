// The Linux stand-ins when the standard library cannot allocate: no exception may leave the
// platform layer, whose callers include the exported C function read_uid_from_wmi. This
// program replaces the global operator new with one that throws std::bad_alloc (or, in its
// nothrow form, gives null) from a chosen request on, and runs the record builder and the
// dialogs over every request that they make.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "dialog_session.h"
#include "identity/identity_records.h"
#include "platform/dialogs.h"
#include "ui/prompt_dialog.h"

namespace {

struct new_script {
    bool armed = false;
    size_t requests = 0; // while armed
    size_t fail_at = SIZE_MAX;
    bool every_later = false;
};
new_script script;

bool next_request_fails() {
    if (!script.armed) {
        return false;
    }
    const size_t index = script.requests++;
    return script.every_later ? index >= script.fail_at : index == script.fail_at;
}

void *allocate(size_t size) {
    return next_request_fails() ? nullptr : std::malloc(size != 0 ? size : 1);
}

void *allocate_or_throw(size_t size) {
    void *block = allocate(size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

} // namespace

void *operator new(size_t size) {
    return allocate_or_throw(size);
}
void *operator new[](size_t size) {
    return allocate_or_throw(size);
}
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    return allocate(size);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    return allocate(size);
}
void operator delete(void *block) noexcept {
    std::free(block);
}
void operator delete[](void *block) noexcept {
    std::free(block);
}
void operator delete(void *block, size_t) noexcept {
    std::free(block);
}
void operator delete[](void *block, size_t) noexcept {
    std::free(block);
}

namespace {

void arm(size_t fail_at, bool every_later) {
    script = new_script{true, 0, fail_at, every_later};
}

size_t disarm() {
    script.armed = false;
    return script.requests;
}

struct records {
    std::u16string request, marketing;
};

// read_uid_from_wmi with the scripted operator new armed around the call alone. False when an
// exception left it.
bool read_records(records *out, size_t fail_at, bool every_later, size_t *requests) {
    std::vector<uint16_t> request(1024, 0), marketing(512, 0);
    const uint16_t product[] = {'K', 'V', 0};
    bool returned = true;
    arm(fail_at, every_later);
    try {
        read_uid_from_wmi(request.data(), marketing.data(), product);
    } catch (...) {
        returned = false;
    }
    *requests = disarm();
    out->request.clear();
    out->marketing.clear();
    for (size_t i = 0; request[i] != 0; ++i) {
        out->request.push_back(request[i]);
    }
    for (size_t i = 0; marketing[i] != 0; ++i) {
        out->marketing.push_back(marketing[i]);
    }
    return returned;
}

// Fields and the separators behind them.
std::vector<std::u16string> fields_of(const std::u16string &record, std::u16string *separators) {
    std::vector<std::u16string> fields(1);
    for (const char16_t unit : record) {
        if (unit == u'#' || unit == u'&') {
            separators->push_back(unit);
            fields.emplace_back();
        } else {
            fields.back().push_back(unit);
        }
    }
    return fields;
}

bool lowercase_hex(const std::u16string &text) {
    for (const char16_t unit : text) {
        if (!((unit >= u'0' && unit <= u'9') || (unit >= u'a' && unit <= u'f'))) {
            return false;
        }
    }
    return true;
}

std::string narrow(const std::u16string &text) {
    return std::string(text.begin(), text.end());
}

// Each read that cannot allocate is a failed read: its field is empty (no object came) or
// "N/A" (the object came, its value did not); the digest may be made without the adapter
// list, so it is any digest, and the time any time. Nothing else changes.
void expect_like(const std::u16string &plain, const std::u16string &got, size_t digest_field,
                 size_t time_field) {
    std::u16string plain_separators, got_separators;
    const std::vector<std::u16string> want = fields_of(plain, &plain_separators);
    const std::vector<std::u16string> have = fields_of(got, &got_separators);
    ASSERT_EQ(narrow(got_separators), narrow(plain_separators)) << narrow(got);
    for (size_t i = 0; i < want.size(); ++i) {
        if (i == digest_field) {
            EXPECT_TRUE(have[i].size() == 64 && lowercase_hex(have[i])) << narrow(have[i]);
        } else if (i == time_field) {
            EXPECT_EQ(have[i].size(), 19u) << narrow(have[i]);
        } else if (have[i] != want[i]) {
            EXPECT_TRUE(have[i].empty() || have[i] == u"N/A")
                << "field " << i << ": " << narrow(have[i]) << ", plainly " << narrow(want[i]);
        }
    }
}

size_t open_descriptors() {
    size_t n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

TEST(PosixHeapFailure, RecordsOfReadsThatCannotAllocate) {
    const size_t descriptors = open_descriptors();
    records plain;
    size_t requests = 0;
    ASSERT_TRUE(read_records(&plain, SIZE_MAX, false, &requests));
    ASSERT_GT(requests, 12u) << "every read allocates";
    for (const bool every_later : {false, true}) {
        for (size_t failing = 0; failing < requests; ++failing) {
            SCOPED_TRACE("request " + std::to_string(failing) +
                         (every_later ? " and all later ones fail" : " fails"));
            records got;
            size_t ignored = 0;
            EXPECT_TRUE(read_records(&got, failing, every_later, &ignored))
                << "an exception left read_uid_from_wmi";
            expect_like(plain.request, got.request, 1, SIZE_MAX);
            expect_like(plain.marketing, got.marketing, SIZE_MAX, 2);
        }
    }
    // Files and listings opened by the reads are closed on every way out (ASan finds the
    // memory of a listing left open, this the descriptors).
    EXPECT_EQ(open_descriptors(), descriptors);
}

// The dialog and the message box fail as ones that cannot be shown, or are shown: the answer
// is one of theirs, never an exception.
TEST(PosixHeapFailure, DialogsThatCannotAllocate) {
    auto prompt = [] {
        char answer[256] = "unchanged";
        const int32_t result = prompt_for_text(nullptr, "Prompt", "Title", answer, 256);
        return std::to_string(result) + " " + answer;
    };
    auto box = [] {
        return std::to_string(
            kv_message_box("Text", "Caption", KV_MB_YESNOCANCEL, KV_CP_WINDOWS_1252));
    };
    struct row {
        const char *what;
        std::string (*show)();
        std::vector<std::string> answers;
    };
    const row rows[] = {{"prompt", +prompt, {"1 typed", "0 unchanged", "-1 unchanged"}},
                        {"box", +box, {"2", "0"}}};
    for (const row &r : rows) {
        arm(SIZE_MAX, false);
        const session_result plain = run_with_pipe("typed\n", [&] {
            const std::string answer = r.show();
            return answer + " " + std::to_string(disarm());
        });
        disarm();
        ASSERT_TRUE(plain.finished) << r.what;
        const size_t requests = std::stoul(plain.report.substr(plain.report.rfind(' ') + 1));
        for (size_t failing = 0; failing <= requests; ++failing) {
            SCOPED_TRACE(std::string(r.what) + ": request " + std::to_string(failing) + " on");
            const session_result s = run_with_pipe("typed\n", [&] {
                arm(failing, true);
                std::string answer;
                try {
                    answer = r.show();
                } catch (...) {
                    disarm();
                    return std::string("exception");
                }
                disarm();
                return answer;
            });
            ASSERT_TRUE(s.finished);
            bool known = false;
            for (const std::string &a : r.answers) {
                known = known || s.report == a;
            }
            EXPECT_TRUE(known) << s.report;
        }
    }
}

} // namespace
