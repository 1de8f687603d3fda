# The version resource of the Windows program (src/enrol/setup_resources.rc.in): vendor
# constants, fixed when the program is built. The vendor's name is the company that Windows
# names beside the program and in its copyright line; the product version is the vendor's
# release of KESTRA/VONIX; the file version is this program's own and follows the project
# version unless the vendor sets it. Versions are four numbers from 0 to 65535, the form of the
# resource's numeric fields, written without leading zeros (the resource compiler would read
# "010" as octal). Sets KV_FILE_VERSION_NUMBERS and KV_PRODUCT_VERSION_NUMBERS (a.b.c.d).
#
# Also usable as a script, to check values alone:
#   cmake -DPROJECT_VERSION=1.0.0 -DKV_PRODUCT_VERSION=2.0.0.1 -P cmake/version_resource.cmake
include_guard(GLOBAL)

if(NOT CMAKE_SCRIPT_MODE_FILE)
    set(KV_VENDOR_NAME "KESTRA/VONIX Software" CACHE STRING
        "Vendor name: the version resource's company name and copyright holder")
    set(KV_PRODUCT_VERSION "" CACHE STRING
        "Product version, four numbers a.b.c.d; empty: the file version")
    set(KV_FILE_VERSION "" CACHE STRING
        "File version of the program, four numbers a.b.c.d; empty: the project version")
else()
    if(NOT DEFINED KV_VENDOR_NAME)
        set(KV_VENDOR_NAME "KESTRA/VONIX Software")
    endif()
    if(NOT DEFINED PROJECT_VERSION)
        message(FATAL_ERROR "give the project version with -DPROJECT_VERSION=...")
    endif()
endif()

# Sets out_var to version, or stops the configuration naming what (the variable at fault).
function(kv_four_part_version what version out_var)
    set(number "(0|[1-9][0-9]*)")
    if(NOT version MATCHES "^${number}\\.${number}\\.${number}\\.${number}$")
        message(FATAL_ERROR "${what} must be four numbers a.b.c.d (0 to 65535, no leading "
                            "zeros), got '${version}'")
    endif()
    foreach(n ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
        string(LENGTH "${n}" digits)
        if(digits GREATER 5 OR n GREATER 65535)
            message(FATAL_ERROR "${what}: each number must be at most 65535, got '${version}'")
        endif()
    endforeach()
    set(${out_var} "${version}" PARENT_SCOPE)
endfunction()

if("${KV_FILE_VERSION}" STREQUAL "")
    # project(VERSION) gives one to four numbers; the missing ones are 0.
    string(REPLACE "." ";" _kv_numbers "${PROJECT_VERSION}")
    list(LENGTH _kv_numbers _kv_count)
    while(_kv_count LESS 4)
        list(APPEND _kv_numbers 0)
        math(EXPR _kv_count "${_kv_count} + 1")
    endwhile()
    list(JOIN _kv_numbers "." _kv_version)
    kv_four_part_version("the project version" "${_kv_version}" KV_FILE_VERSION_NUMBERS)
else()
    kv_four_part_version(KV_FILE_VERSION "${KV_FILE_VERSION}" KV_FILE_VERSION_NUMBERS)
endif()
if("${KV_PRODUCT_VERSION}" STREQUAL "")
    set(KV_PRODUCT_VERSION_NUMBERS "${KV_FILE_VERSION_NUMBERS}")
else()
    kv_four_part_version(KV_PRODUCT_VERSION "${KV_PRODUCT_VERSION}" KV_PRODUCT_VERSION_NUMBERS)
endif()

# The resource compiler reads the texts as UTF-8; a quote or backslash would end or escape
# the text, and a control character has no place in a company name.
string(ASCII 1 _kv_first_control)
string(ASCII 31 _kv_last_control)
string(ASCII 127 _kv_delete)
if(KV_VENDOR_NAME STREQUAL "" OR KV_VENDOR_NAME MATCHES
                                 "[\"\\\\${_kv_first_control}-${_kv_last_control}${_kv_delete}]")
    message(FATAL_ERROR "KV_VENDOR_NAME must be a non-empty name without quotes, backslashes "
                        "or control characters, got '${KV_VENDOR_NAME}'")
endif()

if(CMAKE_SCRIPT_MODE_FILE)
    message("file version ${KV_FILE_VERSION_NUMBERS}, product version "
            "${KV_PRODUCT_VERSION_NUMBERS}, vendor '${KV_VENDOR_NAME}'")
endif()
