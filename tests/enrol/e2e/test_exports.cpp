// The program file's dynamic symbol table holds exactly the exported functions of ours, under
// their plain C names, and beside them only what the toolchain puts into every program.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "exported_names.h"

namespace {

// The string builder family (33), the Base64 codec and the record builder.
const std::set<std::string> exported(std::begin(exported_names), std::end(exported_names));

// Defined in every dynamically linked program by the C runtime and the linker.
const std::set<std::string> toolchain_names = {
    "_init", "_fini",       "_start",       "_IO_stdin_used", "_edata",
    "_end",  "__bss_start", "__data_start", "data_start",
};

// The sanitizer runtime's objects, copied into the program in a sanitizer build.
bool is_sanitizer_runtime_name(const std::string &name) {
    for (const char *prefix : {"__asan_", "__lsan_", "__ubsan_", "__sanitizer_"}) {
        if (name.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

struct dynamic_symbol {
    std::string name;
    // The shared library version it is bound to ("GLIBC_2.2.5"), empty for none: a defined
    // symbol with a version is a library's object copied into the program (stdout, stderr),
    // not one of ours.
    std::string version;
};

// The dynamic symbols of a file, by nm -D with options (--defined-only, --undefined-only).
std::vector<dynamic_symbol> dynamic_symbols(const std::string &path, const char *options,
                                            bool *ok) {
    std::vector<dynamic_symbol> symbols;
    const std::string command = std::string("nm -D ") + options + " '" + path + "'";
    FILE *pipe = popen(command.c_str(), "r");
    *ok = pipe != nullptr;
    if (!pipe) {
        return symbols;
    }
    char line[4096];
    while (fgets(line, sizeof line, pipe)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        const size_t last_space = text.rfind(' ');
        const std::string name =
            last_space == std::string::npos ? text : text.substr(last_space + 1);
        const size_t at = name.find('@');
        if (at == std::string::npos) {
            symbols.push_back({name, ""});
        } else {
            symbols.push_back({name.substr(0, at), name.substr(name.find_first_not_of('@', at))});
        }
    }
    *ok = pclose(pipe) == 0;
    return symbols;
}

TEST(ProgramExports, ExactlyOurExportedFunctions) {
    bool ok = false;
    const std::vector<dynamic_symbol> symbols =
        dynamic_symbols(KV_SETUP_PROGRAM, "--defined-only", &ok);
    ASSERT_TRUE(ok) << "nm failed on " << KV_SETUP_PROGRAM;
    std::set<std::string> ours;
    for (const dynamic_symbol &symbol : symbols) {
        if (!symbol.version.empty() || toolchain_names.count(symbol.name) ||
            is_sanitizer_runtime_name(symbol.name)) {
            continue;
        }
        EXPECT_TRUE(exported.count(symbol.name))
            << "exported but not ours to export: " << symbol.name;
        ours.insert(symbol.name);
    }
    for (const std::string &name : exported) {
        EXPECT_EQ(ours.count(name), 1u) << "not exported (or with a version): " << name;
    }
    EXPECT_EQ(ours.size(), 36u);
}

// The shipped program's own code takes nothing from the environment (the test variant does:
// its endpoint and clock come from there). The transfer library's own proxy handling lies in
// the library, not among the program's imports.
TEST(ProgramExports, ShippedProgramImportsNoEnvironmentReader) {
    bool ok = false;
    const std::vector<dynamic_symbol> imports =
        dynamic_symbols(KV_SETUP_PROGRAM, "--undefined-only", &ok);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(imports.empty());
    for (const dynamic_symbol &symbol : imports) {
        for (const char *reader : {"getenv", "secure_getenv", "environ", "__environ"}) {
            EXPECT_NE(symbol.name, reader);
        }
    }
}

} // namespace
