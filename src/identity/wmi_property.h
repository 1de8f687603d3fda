// One management-instrumentation property read as text, through the seam in platform/wmi.h.
#ifndef KV_IDENTITY_WMI_PROPERTY_H
#define KV_IDENTITY_WMI_PROPERTY_H

#include <cstddef>

// Units of each of the three process-wide buffers (value, query, property name).
constexpr size_t wmi_property_buffer_units = 256;

// Runs query (an ASCII WQL text) in "ROOT\CIMV2" and leaves the named property of the last
// object it delivers in the process-wide value buffer (wmi_property_value): its text, cut at
// 255 units and never between the two units of a surrogate pair; "N/A" when that value is
// null or Get fails on that object; the empty text when the query delivers no object, or the
// query or the connection fails. Query and name are widened byte by byte into their own
// process-wide buffers and cut at 255 units; a null query or name gives the empty text.
// Each read starts, and ends, its own runtime session and connection. Not reentrant, and each
// read overwrites the value buffer.
void read_wmi_property(const char *query, const char *property);

// The process-wide value buffer: wmi_property_buffer_units units, always NUL-terminated.
char16_t *wmi_property_value();

#endif
