// Importing offline request files into the store, beside the online requests:
//
//   kv-registration-service --import FILE... --sender ADDRESS [--date YYYY-MM-DD] [--check]
//                           [--db TARGET]
//
// Each file is read and opened as ucid-open opens it (the sealing date from its name, or
// --date for every file) and stored as a registration of source "offline" from the sender's
// address (the address the mail came from, which the file does not hold), judged by the
// service's address rules: 1 for a business address, -2 for a free-mail one. An address that
// is not plausible refuses the whole import. A file whose record is longer than the part the
// file carries is stored as far as it goes, with the units missing; a file that ucid-open
// would not open whole or cut is refused. The same file again (the same decoded shares,
// lengths and sealing date, whatever its line ends) is a replay of its first row. --check
// opens and judges without storing (and without the database).
//
// Prints one line per file and then the counts, on standard output; the counts (never the
// sender's address) go to the recorder that the caller gives (the console's events). Exit
// codes: 0 every file stored or a replay; 1 usage; 2 the database cannot be used; 3 a file or
// the sender was refused.
#ifndef KV_TOOLS_OFFLINE_IMPORT_H
#define KV_TOOLS_OFFLINE_IMPORT_H

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "offline_request_file.h"
#include "registration_form.h"
#include "registration_store.h"

// What an import makes of one opened file from sender: null with *out set (records_valid,
// the verdict, the records as UTF-8, the file's content digest) and *missing_units (-1 when
// both records are whole), or a static reason why it cannot be stored. file's records are
// whole or incomplete and pass the service's checks (as read_offline_request_file gives a
// storable file). Returns "out of memory" when OpenSSL or the heap fails.
const char *judge_offline_request(const offline_request &file, std::string_view sender,
                                  registration_judgement *out, long *missing_units);

// What became of one file given to import_offline_file.
struct offline_import_outcome {
    enum { stored, replay, checked, refused, store_failed, store_unknown } kind;
    static constexpr int kind_count = store_unknown + 1;
    int verdict = 0;
    long missing_units = -1;
    stored_row row{};
    std::string why; // refused: "ucid-open exit code N; messages..." or the judge's reason
};

// Opens one file (content, called name in messages; the date from name unless date is given),
// judges it from sender and stores it in store (received at received), or only judges it with
// store null (kind checked). The import command and the console's intake page both take files
// through it.
offline_import_outcome import_offline_file(const char *name, std::string_view content,
                                           const utc_date *date, std::string_view sender,
                                           registration_store *store, time_t received);

// Whether the command line asks for an import (it holds --import).
bool is_import_command(int argc, char **argv);

// Told of a stored import (not of --check): the database and the counts, "N stored, N
// replays, N refused" (", the store failed" after them when it did). The console records it.
using import_recorder = std::function<void(const char *db, const std::string &counts)>;

// Runs the import that the command line asks for, telling recorded (which may be empty);
// returns the exit code.
int run_import_command(int argc, char **argv, const import_recorder &recorded);

#endif
