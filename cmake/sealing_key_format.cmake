# The sealing key format: the strftime format that makes the 32-character sealing key from the
# UTC date of a run. A vendor constant, fixed when the program is built; the vendor's service
# rebuilds the key the same way. Only the numeric conversions %Y %y %m %d %j (and %%) are
# allowed, so that no locale changes the key.
#
# The format is checked twice: here at configure time, from the fixed widths of those
# conversions, and at build time by src/seal/sealing_key_format_check.cpp, which formats every
# day of 1970 to 2199 with the target's own C library and refuses a key of the wrong length or
# one that an earlier day already had.
#
# Also usable as a script, to check a format alone:
#   cmake "-DKV_SEALING_KEY_FORMAT=..." -P cmake/sealing_key_format.cmake
include_guard(GLOBAL)

set(_kv_default_sealing_key_format "kV7%d%mq%YzR%jT%y#pX%m%dL%Y")
if(CMAKE_SCRIPT_MODE_FILE)
    # A script sets no policies of its own; the check uses IN_LIST.
    cmake_minimum_required(VERSION 3.25)
endif()
if(NOT CMAKE_SCRIPT_MODE_FILE)
    set(KV_SEALING_KEY_FORMAT "${_kv_default_sealing_key_format}" CACHE STRING
        "strftime format of the 32-character sealing key, made from the UTC date")
elseif(NOT DEFINED KV_SEALING_KEY_FORMAT)
    set(KV_SEALING_KEY_FORMAT "${_kv_default_sealing_key_format}")
endif()

# Stops with a message that says what is wrong with the format.
function(kv_check_sealing_key_format format)
    # The format becomes a C string literal.
    if(NOT format MATCHES "^[ -~]*$" OR format MATCHES "[\"\\\\]")
        message(FATAL_ERROR "KV_SEALING_KEY_FORMAT is not printable ASCII without quotes or "
                            "backslashes: '${format}'")
    endif()
    set(width_Y 4)
    set(width_y 2)
    set(width_m 2)
    set(width_d 2)
    set(width_j 3)
    set(length 0)
    set(seen "")
    string(LENGTH "${format}" size)
    set(i 0)
    while(i LESS size)
        string(SUBSTRING "${format}" ${i} 1 c)
        math(EXPR i "${i} + 1")
        if(NOT c STREQUAL "%")
            math(EXPR length "${length} + 1")
            continue()
        endif()
        string(SUBSTRING "${format}" ${i} 1 conversion)
        math(EXPR i "${i} + 1")
        if(conversion STREQUAL "%")
            math(EXPR length "${length} + 1")
        elseif(conversion MATCHES "^[Yymdj]$")
            math(EXPR length "${length} + ${width_${conversion}}")
            list(APPEND seen ${conversion})
        else()
            message(FATAL_ERROR "KV_SEALING_KEY_FORMAT: %${conversion} is not allowed; use only "
                                "%Y %y %m %d %j and %%, got '${format}'")
        endif()
    endwhile()
    if(NOT length EQUAL 32)
        message(FATAL_ERROR "KV_SEALING_KEY_FORMAT gives ${length} characters, not 32: '${format}'")
    endif()
    if(NOT "Y" IN_LIST seen OR (NOT "j" IN_LIST seen AND NOT ("m" IN_LIST seen AND "d" IN_LIST seen)))
        message(FATAL_ERROR "KV_SEALING_KEY_FORMAT must hold %Y and either %j or both %m and %d, "
                            "so that every day has its own key: '${format}'")
    endif()
endfunction()

kv_check_sealing_key_format("${KV_SEALING_KEY_FORMAT}")
