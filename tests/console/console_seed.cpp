// Registers a small, known set of machines with the running service, each request sealed by
// the program's own sealing code and sent to /dr.php over HTTPS as the program sends it, for
// the console's browser tests: two machines, one of them again after its memory grew (a new
// digest, the same board), a run that waited for an address before its registration, a
// free-mail address, and a machine whose record fields hold markup
// and a script URL. Prints "NAME=DIGEST" lines for the tests. With OFFLINE_DIR, also writes
// the offline request file of the second machine there, and a damaged copy, for the intake
// page, and prints their paths.
//
// The request loop's store starts empty: --loop registers one buyer's machine and writes the
// offline request file of a second machine into DIR, printing both digests, the file's path
// and the request records that the key checks take (the buyer's, the buyer's after a memory
// upgrade, the second machine's); --again registers the buyer's machine once more.
//
//   console_seed URL CA_FILE [OFFLINE_DIR]
//   console_seed URL CA_FILE --loop DIR | --again
#include <curl/curl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "enrol/offline_request.h"
#include "enrol/registration.h"
#include "enrol/registration_verdict.h"
#include "seal/sealing.h"

namespace {

struct machine {
    const char *name;
    char digit; // the digest is 64 of it
    std::string product_name;
    std::string memory;
    std::string board_serial;
    std::string firmware_serial;
    std::string uuid;
};

std::u16string widen(const std::string &utf8_ascii) {
    return std::u16string(utf8_ascii.begin(), utf8_ascii.end());
}

size_t ignore(char *, size_t size, size_t count, void *) {
    return size * count;
}

bool post(const std::string &url, const char *ca_file, const std::string &body) {
    CURL *curl = curl_easy_init();
    if (curl == nullptr) {
        return false;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ignore);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    long status = 0;
    const bool ok = curl_easy_perform(curl) == CURLE_OK &&
                    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                    status == 200;
    curl_easy_cleanup(curl);
    return ok;
}

// m's request record as the program builds it (UTF-8).
std::string record_of(const machine &m) {
    return "KESTRAVONIX/C#" + std::string(64, m.digit) + "#KESTRA/VONIX#x64-based PC#" +
           m.product_name + "&" + m.uuid +
           "#Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz&BFEBFBFF000806EA#" + m.memory +
           "#Board Works Ltd.&" + m.board_serial + "#Dell Inc.&" + m.firmware_serial + "#";
}

// Seals m's records as the program does; false when the sealing fails.
bool seal_machine(const machine &m, const std::string &owner, sealed_form_values *values) {
    const std::string record = record_of(m);
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    const std::string marketing = owner + "#ws-0042.example.net#" + stamp + "#";
    std::vector<uint16_t> request_units(1024, 0);
    std::vector<uint16_t> marketing_units(512, 0);
    const std::u16string r = widen(record);
    const std::u16string k = widen(marketing);
    std::copy(r.begin(), r.end(), request_units.begin());
    std::copy(k.begin(), k.end(), marketing_units.begin());
    return seal_records(request_units.data(), marketing_units.data(), &utc, values);
}

bool register_machine(const std::string &url, const char *ca_file, const machine &m,
                      const std::string &email, const std::string &owner) {
    sealed_form_values values{};
    if (!seal_machine(m, owner, &values)) {
        release_sealed_form_values(&values);
        return false;
    }
    // The form as the program builds it.
    char *body = registration_form_body(values.req, email.c_str(), values.marketing,
                                        values.len_request, values.len_marketing, nullptr);
    release_sealed_form_values(&values);
    const bool posted = body != nullptr && post(url, ca_file, body);
    free(body);
    return posted;
}

// Writes, with the program's own writer, the offline request file that the program leaves for
// m when the service cannot be reached, as dir/UCID_YYYYMMDD.txt, and a copy damaged inside the
// hardware digest as dir/damaged/UCID_YYYYMMDD.txt; prints both paths.
bool write_offline_files(const std::string &dir, const machine &m, const std::string &owner) {
    sealed_form_values values{};
    if (!seal_machine(m, owner, &values)) {
        release_sealed_form_values(&values);
        return false;
    }
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    char name[32];
    strftime(name, sizeof name, "UCID_%Y%m%d.txt", &utc);
    const std::string paths[2] = {dir + "/" + name, dir + "/damaged/" + name};
    const bool written = write_offline_request_file(paths[0].c_str(), &values);
    release_sealed_form_values(&values);
    std::string file;
    FILE *in = written ? fopen(paths[0].c_str(), "rb") : nullptr;
    if (in == nullptr) {
        return false;
    }
    char buffer[4096];
    file.assign(buffer, fread(buffer, 1, sizeof buffer, in));
    fclose(in);
    std::string damaged = file;
    damaged[60] = damaged[60] == 'A' ? 'B' : 'A';
    mkdir((dir + "/damaged").c_str(), 0700);
    FILE *out = fopen(paths[1].c_str(), "wb");
    const bool copied =
        out != nullptr && fwrite(damaged.data(), 1, damaged.size(), out) == damaged.size();
    if (out != nullptr) {
        fclose(out);
    }
    if (!copied) {
        return false;
    }
    printf("offline_file=%s\noffline_damaged=%s\n", paths[0].c_str(), paths[1].c_str());
    return true;
}

// The request loop's two machines: the buyer's has three real identifiers.
const machine loop_buyer{"buyer",
                         '1',
                         "Precision 3660",
                         "34359738368",
                         "/9QF4KM3/CN7016324B00AX/",
                         "9QF4KM3",
                         "4C4C4544-0051-4610-8034-B9C04F4B4D33"};
const machine loop_second{"second",
                          '2',
                          "ProDesk 600",
                          "17179869184",
                          "/5CG1234XYZ/CN0987654321/",
                          "5CG1234XYZ",
                          "A1B2C3D4-E5F6-4711-8A9B-0C1D2E3F4A5B"};

int request_loop(const char *url, const char *ca_file, const std::string &mode, const char *dir) {
    if (mode == "--again") {
        return register_machine(url, ca_file, loop_buyer, "it@hartmann-feinmechanik.example",
                                "Petra Hartmann")
                   ? 0
                   : 2;
    }
    if (!register_machine(url, ca_file, loop_buyer, "einkauf@hartmann-feinmechanik.example",
                          "Petra Hartmann") ||
        !write_offline_files(dir, loop_second, "Ole Lindqvist")) {
        fputs("console_seed: the loop's machines were not registered\n", stderr);
        return 2;
    }
    machine upgraded = loop_buyer;
    upgraded.digit = '3';
    upgraded.memory = "68719476736";
    printf("buyer=%s\nsecond=%s\nrecord_buyer=%s\nrecord_upgraded=%s\nrecord_second=%s\n",
           std::string(64, loop_buyer.digit).c_str(), std::string(64, loop_second.digit).c_str(),
           record_of(loop_buyer).c_str(), record_of(upgraded).c_str(),
           record_of(loop_second).c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 4 && (std::string(argv[3]) == "--loop" || std::string(argv[3]) == "--again")) {
        return argc == (std::string(argv[3]) == "--loop" ? 5 : 4)
                   ? request_loop(argv[1], argv[2], argv[3], argc == 5 ? argv[4] : "")
                   : 1;
    }
    if (argc != 3 && argc != 4) {
        fputs("usage: console_seed URL CA_FILE [OFFLINE_DIR]\n", stderr);
        return 1;
    }
    // The first machine reports the well-known placeholder UUID, which joins nothing; its
    // serial numbers join it to itself under the new digest.
    const machine first{"moved_from",
                        'a',
                        "Latitude 7490",
                        "17045651456",
                        "/7R2MLN2/CNWSC0087I00NL/",
                        "7R2MLN2",
                        "03000200-0400-0500-0006-000700080009"};
    machine moved = first;
    moved.name = "moved_to";
    moved.digit = 'b';
    moved.memory = "34359738368";
    const machine other{"other",
                        'c',
                        "OptiPlex 7070",
                        "8589934592",
                        "/3XK1Q23/CN1296398C01E4/",
                        "3XK1Q23",
                        "4C4C4544-0033-5810-8031-C3C04F323233"};
    const machine hostile{"hostile",
                          'd',
                          "<script>window.__xss=1</script>",
                          "8589934592",
                          "\"><img src=x onerror=window.__xss=2>",
                          "javascript:window.__xss=3",
                          "03000200-0400-0500-0006-000700080009"};
    struct registration {
        const machine *m;
        const char *email;
        const char *owner;
    };
    const registration registrations[] = {
        {&first, "ops@keller-werkzeuge.de", "Martina Keller"},
        {&first, "it@keller-werkzeuge.de", "Martina Keller"},
        {&moved, "ops@keller-werkzeuge.de", "Martina Keller"},
        // A run of the program: the request that waits for an address, then its registration.
        {&other, KV_PENDING_EMAIL, "J. Brandt"},
        {&other, "info@brandt-maschinen.example", "J. Brandt"},
        {&other, "jbrandt@gmail.com", "J. Brandt"},
        {&hostile, "=cmd@evil.example", "<b>owner</b>"},
    };
    for (const registration &r : registrations) {
        if (!register_machine(argv[1], argv[2], *r.m, r.email, r.owner)) {
            fprintf(stderr, "console_seed: the service did not take %s\n", r.email);
            return 2;
        }
    }
    for (const machine *m : {&first, static_cast<const machine *>(&moved), &other, &hostile}) {
        printf("%s=%s\n", m->name, std::string(64, m->digit).c_str());
    }
    if (argc == 4 && !write_offline_files(argv[3], other, "J. Brandt")) {
        fputs("console_seed: cannot write the offline request files\n", stderr);
        return 2;
    }
    return 0;
}
