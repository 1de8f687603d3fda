// kestravonix-setup: the enrolment driver, the program's one flow from its entry to its end.
// It captures and seals the machine's identity, registers it with the vendor's service, asks
// for a business e-mail address, registers again with it, and tells the user the outcome.
// Every way out of this flow ends the process with exit code 0; the one other way out is the
// registration exchange's exit code 1 when a reply cannot be stored (collect_reply).
#include <cstdio>
#include <cstring>
#include <ctime>

#include "enrol/offline_request.h"
#include "enrol/registration.h"
#include "enrol/screening.h"
#include "enrol/texts.h"
#include "enrol/vendor_constants.h"
#include "identity/identity_records.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/dialogs.h"
#include "seal/sealing.h"
#include "ui/prompt_dialog.h"

namespace {

// Bright cyan on blue: foreground blue, green and intensity on a blue background.
constexpr uint16_t console_colours = console_foreground_blue | console_foreground_green |
                                     console_foreground_intensity | console_background_blue;

constexpr int32_t address_size = 256;

// Prints "<label><asctime text>\n"; asctime's own line feed makes the empty line behind it.
void print_time_line(const char *label, const tm *time) {
    // asctime gives null for a year it cannot print; the line then ends with the label.
    // cppcheck-suppress asctimeCalled ; the console line carries asctime's own form
    const char *text = asctime(time);
    char line[96];
    snprintf(line, sizeof line, "%s%s\n", label, text ? text : "\n");
    console_write(line);
}

// Formats the UTC start time as "%04d-%02d-%02dT%02d:%02d:%02d" into a UTF-16 buffer of 256
// units and prints it with "Formatted UTC time: %s\n".
void print_formatted_utc_time(const tm *utc) {
    char digits[64];
    snprintf(digits, sizeof digits, "%04d-%02d-%02dT%02d:%02d:%02d", utc->tm_year + 1900,
             utc->tm_mon + 1, utc->tm_mday, utc->tm_hour, utc->tm_min, utc->tm_sec);
    char16_t formatted[256] = {};
    for (size_t i = 0; digits[i] != 0 && i + 1 < 256; ++i) {
        formatted[i] = static_cast<unsigned char>(digits[i]);
    }
    constexpr char16_t label[] = u"Formatted UTC time: ";
    constexpr size_t label_units = sizeof label / sizeof label[0] - 1;
    char16_t line[label_units + 256 + 1] = {};
    size_t n = 0;
    for (size_t i = 0; i < label_units; ++i) {
        line[n++] = label[i];
    }
    for (size_t i = 0; formatted[i] != 0; ++i) {
        line[n++] = formatted[i];
    }
    line[n] = u'\n';
    console_write_utf16(line);
}

// A notice of the program's own (Windows-1252) texts: a message box with the OK button alone
// (KV_MB_OK is 0, so the type is the icon).
void show_notice(const char *text, const char *caption, uint32_t icon) {
    kv_message_box(text, caption, icon, KV_CP_WINDOWS_1252);
}

void show_cancel_notice() {
    show_notice(text_cancel, text_info_caption, KV_MB_ICONINFORMATION);
}

// The prompt loop. True when the user confirmed an address that passed the screening (it is
// then in address); false when the run ends here, after the notice that says why.
bool ask_for_address(const char *title, char *address) {
    for (;;) {
        int32_t result = prompt_for_text(nullptr, text_prompt, title, address, address_size);
        if (result == KV_PROMPT_CANCELLED) {
            show_cancel_notice();
            return false;
        }
        if (result != KV_PROMPT_CONFIRMED) {
            show_notice(text_dialog_failure, text_info_caption, KV_MB_ICONERROR);
            return false;
        }
        if (is_free_mail_address(address)) {
            show_free_mail_refusal_notice();
            continue;
        }
        // A confirmation text that cannot be made answers Cancel: the run ends with the cancel
        // notice.
        const int answer = ask_for_confirmation(address);
        if (answer == KV_IDYES) {
            return true;
        }
        if (answer != KV_IDNO) {
            show_cancel_notice();
            return false;
        }
    }
}

} // namespace

int main() {
    console_hide_window();
    console_set_text_attribute(console_colours);
    console_write(text_welcome_line);
    console_write(text_wait_line);

    static uint16_t request_buffer[KV_REQUEST_BUFFER_UNITS];
    static uint16_t marketing_buffer[KV_MARKETING_BUFFER_UNITS];
    memset(request_buffer, 0, sizeof request_buffer);
    memset(marketing_buffer, 0, sizeof marketing_buffer);
    // The records take UTF-16 as uint16_t units (Windows' WCHAR); the constant is char16_t.
    uint16_t product_name[64] = {};
    for (size_t i = 0; i + 1 < 64 && kv_product_display_name_utf16[i] != 0; ++i) {
        product_name[i] = kv_product_display_name_utf16[i];
    }
    read_uid_from_wmi(request_buffer, marketing_buffer, product_name);

    // The one reading of the clock: the time lines, the sealing key and the offline file's
    // name all come from it. localtime and gmtime share one result record, so each is copied
    // before the other is called.
    const time_t start = static_cast<time_t>(clock_now_seconds());
    tm local = {};
    tm utc = {};
    if (const tm *converted = localtime(&start)) {
        local = *converted;
    }
    if (const tm *converted = gmtime(&start)) {
        utc = *converted;
    }
    print_time_line("Local time and date: ", &local);
    print_time_line("UTC time and date: ", &utc);
    print_formatted_utc_time(&utc);

    // "UCID_" + eight digits + ".txt" fill the 18 bytes with the terminator; a year that does
    // not fit four digits gives no name, and then no file.
    char file_name[18];
    if (strftime(file_name, sizeof file_name, "UCID_%Y%m%d.txt", &utc) == 0) {
        file_name[0] = 0;
    }

    // The values serve both requests and the offline file. When they cannot be made (a date
    // that gives no sealing key, no heap), there is nothing to send or to write, and the run
    // goes on to the notice that no offline request file could be made.
    sealed_form_values values = {};
    const bool sealed = seal_records(request_buffer, marketing_buffer, &utc, &values);

    if (sealed) {
        post_registration_form(values.req, KV_PENDING_EMAIL, values.marketing, values.len_request,
                               values.len_marketing);
    }

    console_write(text_prompt_line);

    char address[address_size] = {};
    if (ask_for_address(text_prompt_title, address)) {
        if (sealed) {
            post_registration_form(values.req, address, values.marketing, values.len_request,
                                   values.len_marketing);
        }
        if (registration_status >= KV_VERDICT_ACCEPTED) {
            show_notice(text_success, text_success_caption, KV_MB_ICONINFORMATION);
        } else if (sealed && file_name[0] != 0 && write_offline_request_file(file_name, &values)) {
            show_notice(text_offline_notice, text_offline_caption, KV_MB_ICONINFORMATION);
        } else {
            // No file stands in the folder: the user must not be told to send it.
            show_notice(text_offline_failure_notice, text_offline_caption, KV_MB_ICONERROR);
        }
    }
    release_sealed_form_values(&values);
    return 0;
}
