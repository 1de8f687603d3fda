#include "identity/wmi_property.h"

#include "platform/wmi.h"

namespace {

char16_t g_value[wmi_property_buffer_units];
char16_t g_query[wmi_property_buffer_units];
char16_t g_property[wmi_property_buffer_units];

constexpr size_t max_units = wmi_property_buffer_units - 1;

void widen(const char *text, char16_t *out) {
    size_t n = 0;
    for (; text != nullptr && text[n] != '\0' && n < max_units; ++n)
        out[n] = static_cast<unsigned char>(text[n]);
    out[n] = u'\0';
}

bool is_high_surrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}

bool is_low_surrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// The value of one result object into g_value.
void store_value(wmi_object *object) {
    size_t units = 0;
    // One unit beyond the limit is fetched so that a pair cut at the limit can be seen.
    switch (wmi_get_text(object, g_property, g_value, wmi_property_buffer_units, &units)) {
    case wmi_get_result::text: {
        size_t n = units < max_units ? units : max_units;
        if (units > max_units && is_high_surrogate(g_value[n - 1]) && is_low_surrogate(g_value[n]))
            --n;
        g_value[n] = u'\0';
        break;
    }
    case wmi_get_result::null:
    case wmi_get_result::failed:
        // A Get that fails on a delivered object (Wine answers so for PrimaryOwnerName and
        // DNSHostName) is taken like a null value: the object is there, its value is not.
        g_value[0] = u'N';
        g_value[1] = u'/';
        g_value[2] = u'A';
        g_value[3] = u'\0';
        break;
    }
}

} // namespace

char16_t *wmi_property_value() {
    return g_value;
}

void read_wmi_property(const char *query, const char *property) {
    g_value[0] = u'\0';
    if (query == nullptr || property == nullptr)
        return;
    widen(query, g_query);
    widen(property, g_property);

    wmi_string *name_space = wmi_alloc_string(u"ROOT\\CIMV2");
    wmi_string *language = wmi_alloc_string(u"WQL");
    wmi_string *query_text = wmi_alloc_string(g_query);

    // A thread that its caller keeps in the other apartment reads in the caller's apartment, and
    // only a start of our own is ended here: ending the caller's would tear its runtime down.
    // The security call's outcome is not examined: when the caller or an earlier read has set
    // the process's security, that security stands and the reads go on; a failed start shows up
    // as a failed locator below.
    const wmi_runtime runtime = wmi_initialize();
    wmi_initialize_security();

    wmi_locator *locator = wmi_create_locator();
    wmi_services *services = locator != nullptr ? wmi_connect(locator, name_space) : nullptr;
    wmi_enumerator *objects =
        services != nullptr ? wmi_exec_query(services, language, query_text) : nullptr;
    if (objects != nullptr) {
        wmi_object *object = nullptr;
        while (wmi_next(objects, &object) == wmi_next_result::object) {
            store_value(object);
            wmi_release_object(object);
            object = nullptr;
        }
        wmi_release_enumerator(objects);
    }
    wmi_release_services(services);
    wmi_release_locator(locator);
    if (runtime == wmi_runtime::entered)
        wmi_uninitialize();

    wmi_free_string(query_text);
    wmi_free_string(language);
    wmi_free_string(name_space);
}
