/*
 * Builds, at run time, the enrolment texts that carry the vendor web and contact addresses: each
 * function joins fixed wording around those addresses into one new heap text that the caller
 * releases.
 */
#include "enrol/texts.h"

#include <initializer_list>

#include "enrol/enrol.h"
#include "zk_str_builder.h"

namespace {

// Adds each piece in order to one string builder, then dumps the builder's text into its own heap
// block before destroying the builder, so the returned text outlives it.
char *join_texts(std::initializer_list<const char *> pieces) {
    zk_str_builder_t *sb = zk_str_builder_new();
    for (const char *piece : pieces) {
        zk_str_builder_add_str(sb, piece, 0);
    }
    char *text = zk_str_builder_dump(sb, nullptr);
    zk_str_builder_destroy(sb);
    return text;
}

} // namespace

char *make_prompt_title() {
    return join_texts({"KESTRA/VONIX Installer [", kv_vendor_web_address, "]"});
}

char *make_offline_notice_text() {
    return join_texts({"We could NOT proceed! There is a UCID[..].TXT file created in the same "
                       "folder. Please send this file to us at [",
                       kv_vendor_contact_address, "] or try to reach us at [",
                       kv_vendor_web_address, "]. Thank you."});
}

char *make_dialog_failure_text() {
    return join_texts(
        {"There was an error, Please do contact us on ", kv_vendor_web_address, " for this."});
}
