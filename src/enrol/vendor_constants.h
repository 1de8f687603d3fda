// The vendor constants that the parts of the enrolment flow show or use. They are fixed when
// the program is built (the cache variables of cmake/vendor.cmake, compiled in from
// vendor_constants.cpp.in; vendor_texts.h.in gives the two addresses as literals too); the
// program reads no file, argument, environment variable or registry value to change them. The
// flow's operations are declared in their own headers: registration.h (the exchange),
// screening.h (the e-mail screening), offline_request.h and texts.h (the driver's).
#ifndef KV_ENROL_VENDOR_CONSTANTS_H
#define KV_ENROL_VENDOR_CONSTANTS_H

// HTTPS URL of the vendor's registration service; its path is "/dr.php".
extern const char kv_registration_endpoint[];
// Vendor web address shown in dialog and notice texts.
extern const char kv_vendor_web_address[];
// Vendor contact e-mail address shown in notice texts.
extern const char kv_vendor_contact_address[];
// File of trusted certificate authorities for the registration service; an empty text means
// the platform's default trust (platform/tls.h).
extern const char kv_ca_bundle[];

// "KESTRA/VONIX": the product's display name, as a byte text and as the UTF-16 text that the
// identity records take.
extern const char kv_product_display_name[];
extern const char16_t kv_product_display_name_utf16[];
// "KESTRAVONIX": the product name.
extern const char kv_product_name[];
// "TALIX9": the edition name.
extern const char kv_edition_name[];

#endif
