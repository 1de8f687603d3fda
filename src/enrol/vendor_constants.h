// The enrolment flow's chief header: the vendor constants that every part of the flow shows or
// uses. They are fixed when the program is built (cmake/vendor.cmake) and compiled in; the
// program reads no file, argument, environment variable or registry value to change them.
// The operations of the flow are declared in their own headers (registration.h, ...).
#ifndef KV_ENROL_H
#define KV_ENROL_H

// HTTPS URL of the vendor's registration service; its path is "/dr.php".
extern const char kv_registration_endpoint[];
// Vendor web address shown in dialog and notice texts.
extern const char kv_vendor_web_address[];
// Vendor contact e-mail address shown in notice texts.
extern const char kv_vendor_contact_address[];
// File of trusted certificate authorities for the registration service; an empty text means
// the transfer library's own trust store.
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
