// Reading one offline request file from disk the way support staff's reader does: the sealing
// date from the file's name unless one is given, the whole file read within its size bound,
// opened and judged, and what the reader says about it. ucid-open and the service's import
// share it, so that both take the same files and give the same reasons for the ones they
// cannot take.
#ifndef KV_TOOLS_OFFLINE_FILE_READER_H
#define KV_TOOLS_OFFLINE_FILE_READER_H

#include <string>
#include <string_view>
#include <vector>

#include "offline_request_file.h"

// ucid-open's exit codes, one for each way a file turns out.
enum offline_file_code {
    offline_file_ok = 0,         // both records opened whole and pass the checks
    offline_file_usage = 1,      // no date: the name does not tell it (or the build has no key)
    offline_file_unreadable = 2, // the file cannot be read (or the heap failed)
    offline_file_malformed = 3,  // not an offline request file
    offline_file_wrong_key = 4,  // the date's key does not open it
    offline_file_incomplete = 5, // a record is longer than the file carries; the rest is fine
    offline_file_damaged = 6,    // the key opens it, but a length or a record is wrong
};

struct offline_file_reading {
    offline_file_code code;
    // Whether both records were opened (set in file): for ok and incomplete, and for a file
    // whose records open but fail the service's checks (damaged; the damage is in file).
    bool records_opened;
    offline_request file;
    // What is wrong or missing, one line each, without the program's name; empty for ok.
    std::vector<std::string> messages;
};

// Reads the file at path (never null) with the key of *date, or, with date null, of the date
// in its name. *out is always set; the file's records are in out->file when records_opened.
void read_offline_request_file(const char *path, const utc_date *date, offline_file_reading *out);

// Reads the whole file at path, at most one byte more than the longest offline request file
// (so that a longer one is told as too long); false with the reader's message when it cannot
// be read (what read_offline_request_file says then, with offline_file_unreadable).
bool read_offline_file_bytes(const char *path, std::string *out, std::string *message);

// As read_offline_request_file for a file already read (an upload): content is the whole file
// and name what the messages call it; the date, when date is null, from name's last path part.
void read_offline_request_content(const char *name, std::string_view content, const utc_date *date,
                                  offline_file_reading *out);

// Whether a file that came out as code may be taken as a registration: whole, or incomplete
// with the fields that are there intact.
bool offline_file_is_storable(offline_file_code code);

#endif
