// kv-exports-check SETUP_EXE WORK_DIR: loads the program file as a library, as code that uses
// its utility library does, finds every exported function by name, and calls the string
// builder and the Base64 codec through the export table. The string builder's file operations
// are checked in the Windows text mode that their "r" and "w" modes mean there: CR LF on disk,
// LF in the text. WORK_DIR is an existing directory for the files.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base64.h"
#include "exported_names.h"
#include "load_program.h"
#include "wine_check.h"
#include "zk_str_builder.h"

namespace {

HMODULE program = nullptr;

// The exported function called name, typed as its declaration (decltype does not make the
// test program link the function itself).
template <typename F>
F *find(const char *name) {
    return reinterpret_cast<F *>(reinterpret_cast<void *>(GetProcAddress(program, name)));
}
#define FIND(fn) find<decltype(fn)>(#fn)

// Takes a heap text that the program file handed out (same C runtime DLL) and frees it.
std::string take(char *text) {
    std::string copy = text != nullptr ? text : "(null)";
    free(text);
    return copy;
}

std::string read_raw(const std::string &path) {
    std::string bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return "(cannot open)";
    }
    char buf[256];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        bytes.append(buf, n);
    }
    fclose(f);
    return bytes;
}

void write_raw(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f != nullptr) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
}

void check_export_names() {
    for (const char *name : exported_names) {
        std::string what = std::string("export ") + name + " is found by name";
        wine_check(GetProcAddress(program, name) != nullptr, what.c_str());
    }
}

void check_string_builder() {
    auto sb_new = FIND(zk_str_builder_new);
    auto sb_destroy = FIND(zk_str_builder_destroy);
    auto add_str = FIND(zk_str_builder_add_str);
    auto add_char = FIND(zk_str_builder_add_char);
    auto add_int = FIND(zk_str_builder_add_int);
    auto add_line = FIND(zk_str_builder_add_line);
    auto dump = FIND(zk_str_builder_dump);
    auto len = FIND(zk_str_builder_len);
    auto line_count = FIND(zk_str_builder_line_count);
    auto get_line = FIND(zk_str_builder_get_line);
    auto insert_line = FIND(zk_str_builder_insert_line);
    auto split = FIND(zk_str_builder_split);
    auto pad_left = FIND(zk_str_builder_pad_left);
    auto compare = FIND(zk_str_builder_compare);
    if (!sb_new || !sb_destroy || !add_str || !add_char || !add_int || !add_line || !dump || !len ||
        !line_count || !get_line || !insert_line || !split || !pad_left || !compare) {
        wine_check(false, "string builder functions resolve");
        return;
    }

    zk_str_builder_t *sb = sb_new();
    wine_check(sb != nullptr, "zk_str_builder_new gives a builder");
    if (sb == nullptr) {
        return;
    }
    // The record layout that callers rely on: text, capacity, length.
    wine_check_number(static_cast<long long>(sb->capacity), 32, "capacity of a new builder");
    add_str(sb, "alpha", 0);
    add_char(sb, ',');
    add_int(sb, -2147483647 - 1);
    add_line(sb, "");
    add_line(sb, " beta");
    insert_line(sb, 1, "gamma");
    const std::string want = "alpha,-2147483648 beta\ngamma\n";
    size_t dumped = 0;
    wine_check_bytes(take(dump(sb, &dumped)), want, "builder text through the exports");
    wine_check_number(static_cast<long long>(dumped), static_cast<long long>(want.size()),
                      "length from zk_str_builder_dump");
    wine_check_number(static_cast<long long>(len(sb)), static_cast<long long>(sb->length),
                      "zk_str_builder_len agrees with the record's length field");
    wine_check_bytes(std::string(sb->text, sb->length), want, "text field of the record");
    wine_check_number(line_count(sb), 3, "line count");
    wine_check_bytes(take(get_line(sb, 1)), "gamma", "line 1");

    int32_t pieces = 0;
    char **parts = split(sb, ',', &pieces);
    wine_check_number(pieces, 2, "pieces of a split at ','");
    if (parts != nullptr && pieces == 2) {
        wine_check_bytes(take(parts[0]), "alpha", "first piece");
        wine_check_bytes(take(parts[1]), "-2147483648 beta\ngamma\n", "second piece");
    }
    free(parts);

    pad_left(sb, want.size() + 3, '*');
    wine_check_number(compare(sb, ("***" + want).c_str()), 0, "text after pad_left");
    sb_destroy(sb);
}

struct base64_case {
    std::string data;
    const char *text;
};

void check_base64() {
    auto encode = FIND(base64_encode);
    auto decode = FIND(base64_decode);
    if (!encode || !decode) {
        wine_check(false, "Base64 functions resolve");
        return;
    }
    // RFC 4648 section 10, and two bytes whose groups use the URL-safe characters "-" and "_"
    // (section 5) in place of "+" and "/".
    const base64_case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF", "-_8="},
    };
    for (const base64_case &c : cases) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(c.data.data());
        uint64_t text_length = 0;
        char *text = encode(bytes, c.data.size(), &text_length, 0);
        const std::string label = "base64_encode of \"" + wine_check_escaped(c.data) + "\"";
        wine_check_number(static_cast<long long>(text_length),
                          static_cast<long long>(strlen(c.text)), (label + " length").c_str());
        wine_check_bytes(take(text), c.text, label.c_str());
        if (c.data.empty()) {
            continue; // the decoder refuses an empty text by contract
        }
        uint64_t data_length = 0;
        unsigned char *data = decode(c.text, strlen(c.text), &data_length);
        const std::string decoded =
            data != nullptr ? std::string(reinterpret_cast<char *>(data), data_length) : "(null)";
        free(data);
        wine_check_bytes(decoded, c.data, ("base64_decode of " + std::string(c.text)).c_str());
    }
}

void check_text_mode_files(const std::string &dir) {
    auto sb_new = FIND(zk_str_builder_new);
    auto sb_destroy = FIND(zk_str_builder_destroy);
    auto add_str = FIND(zk_str_builder_add_str);
    auto load = FIND(zk_str_builder_load_file);
    auto save = FIND(zk_str_builder_save_to_file);
    auto dump = FIND(zk_str_builder_dump);
    if (!sb_new || !sb_destroy || !add_str || !load || !save || !dump) {
        wine_check(false, "file functions resolve");
        return;
    }
    const std::string saved = dir + "\\saved.txt";
    const std::string loaded = dir + "\\loaded.txt";

    // Saving: each LF of the text becomes CR LF on disk; a lone CR stays as it is.
    zk_str_builder_t *sb = sb_new();
    add_str(sb, "one\ntwo\r\n\nend", 0);
    save(sb, saved.c_str());
    sb_destroy(sb);
    wine_check_bytes(read_raw(saved), "one\r\ntwo\r\r\n\r\nend", "bytes on disk after save");

    // Loading: CR LF on disk becomes LF in the text, and the text is appended.
    write_raw(loaded, "first\r\nsecond\r\n\r\nlast");
    sb = sb_new();
    add_str(sb, ">", 0);
    load(sb, loaded.c_str());
    wine_check_bytes(take(dump(sb, nullptr)), ">first\nsecond\n\nlast", "text after load");

    // What one saves, the other loads back unchanged.
    save(sb, saved.c_str());
    zk_str_builder_t *again = sb_new();
    load(again, saved.c_str());
    wine_check_bytes(take(dump(again, nullptr)), take(dump(sb, nullptr)), "save then load");
    sb_destroy(again);
    sb_destroy(sb);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fputs("usage: kv-exports-check SETUP_EXE WORK_DIR\n", stderr);
        return 2;
    }
    program = load_program(argv[1]);
    if (program == nullptr) {
        return 1;
    }
    check_export_names();
    check_string_builder();
    check_base64();
    check_text_mode_files(argv[2]);
    return wine_check_finish("kv-exports-check");
}
