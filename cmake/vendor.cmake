# Vendor constants: fixed when the program is built, compiled in. The shipped program reads
# no file, argument, environment variable or registry value; a vendor changes these with -D.
include(${CMAKE_CURRENT_LIST_DIR}/subdirs.cmake)

set(KV_REGISTRATION_ENDPOINT "https://register.kestravonix.example/dr.php" CACHE STRING
    "HTTPS URL of the registration service; its path is /dr.php")
set(KV_VENDOR_WEB_ADDRESS "www.kestravonix.example" CACHE STRING
    "Vendor web address shown in dialog and notice texts")
set(KV_VENDOR_CONTACT_ADDRESS "register@kestravonix.example" CACHE STRING
    "Vendor contact e-mail address shown in notice texts")
set(KV_CA_BUNDLE "" CACHE STRING
    "File of trusted certificate authorities for the registration service; empty: libcurl's own store")

if(NOT KV_REGISTRATION_ENDPOINT MATCHES "^https://[^/]+/dr\\.php$")
    message(FATAL_ERROR "KV_REGISTRATION_ENDPOINT must be an https:// URL whose path is /dr.php, "
                        "got '${KV_REGISTRATION_ENDPOINT}'")
endif()
foreach(var KV_REGISTRATION_ENDPOINT KV_VENDOR_WEB_ADDRESS KV_VENDOR_CONTACT_ADDRESS KV_CA_BUNDLE)
    if("${${var}}" MATCHES "[\"\\\\\n]")
        message(FATAL_ERROR "${var} must not hold quotes, backslashes or line breaks")
    endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/version_resource.cmake)
