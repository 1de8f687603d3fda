#include "console_records.h"

#include <algorithm>
#include <cctype>

const char *const console_request_labels[request_field_count] = {
    "Prefix",
    "Hardware digest",
    "Product",
    "System type",
    "System product name",
    "System product UUID",
    "Processor name",
    "Processor ID",
    "Total physical memory",
    "Board maker",
    "Board serial number",
    "Firmware maker",
    "Firmware serial number",
};
const char *const console_marketing_labels[marketing_field_count] = {"Owner name", "Host name",
                                                                     "UTC time"};

namespace {

constexpr char request_separators[request_field_count + 1] = "####&#&##&#&#";

bool split_at(std::string_view record, const char *separators, size_t count,
              std::string_view *fields) {
    size_t start = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t end = record.find_first_of("#&", start);
        if (end == std::string_view::npos || record[end] != separators[i]) {
            return false;
        }
        fields[i] = record.substr(start, end - start);
        start = end + 1;
    }
    return start == record.size();
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (tolower(static_cast<unsigned char>(a[i])) !=
            tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool is_uuid_of(std::string_view v, char digit) {
    if (v.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < v.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? v[i] != '-' : tolower(static_cast<unsigned char>(v[i])) != digit) {
            return false;
        }
    }
    return true;
}

} // namespace

bool split_stored_request(std::string_view record, stored_request *out) {
    return split_at(record, request_separators, request_field_count, out->data());
}

bool split_stored_marketing(std::string_view record, stored_marketing *out) {
    return split_at(record, "###", marketing_field_count, out->data());
}

bool is_placeholder_identifier(std::string_view value) {
    while (!value.empty() && isspace(static_cast<unsigned char>(value.front()))) {
        value.remove_prefix(1);
    }
    while (!value.empty() && isspace(static_cast<unsigned char>(value.back()))) {
        value.remove_suffix(1);
    }
    if (value.empty() || value.find_first_not_of("0-") == std::string_view::npos) {
        return true;
    }
    if (is_uuid_of(value, 'f')) {
        return true;
    }
    constexpr std::string_view known[] = {
        "03000200-0400-0500-0006-000700080009",
        "To be filled by O.E.M.",
        "Default string",
        "System Serial Number",
        "None",
        "N/A",
        "Not Applicable",
    };
    return std::any_of(std::begin(known), std::end(known),
                       [&](std::string_view k) { return equals_ignoring_case(value, k); });
}
