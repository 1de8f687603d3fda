# The free-mail domain list of the e-mail screening: a vendor constant, fixed when the program
# is built. Eleven "@domain" entries in the order in which they are compared; the screening's
# texts and matching rely on each entry's length, so the list is checked here and a wrong one
# stops the configure step with the number of the entry at fault.
#
# Also usable as a script, to check a list alone:
#   cmake -DKV_FREE_MAIL_DOMAINS="@a.com;..." -P cmake/free_mail_domains.cmake
include_guard(GLOBAL)

set(KV_FREE_MAIL_DOMAIN_LENGTHS 12 10 7 7 7 10 9 15 8 12 11)
set(_kv_default_free_mail_domains
    "@hotmail.com" "@gmail.com" "@qq.com" "@gmx.de" "@web.de" "@yahoo.com" "@live.com"
    "@protonmail.com" "@aol.com" "@outlook.com" "@icloud.com")

if(NOT CMAKE_SCRIPT_MODE_FILE)
    set(KV_FREE_MAIL_DOMAINS "${_kv_default_free_mail_domains}" CACHE STRING
        "Free-mail domains refused by the e-mail screening: eleven @domain entries of the lengths ${KV_FREE_MAIL_DOMAIN_LENGTHS}")
elseif(NOT DEFINED KV_FREE_MAIL_DOMAINS)
    set(KV_FREE_MAIL_DOMAINS "${_kv_default_free_mail_domains}")
endif()

# Stops with a message naming the first entry that is wrong.
function(kv_check_free_mail_domains domains)
    list(LENGTH domains count)
    list(LENGTH KV_FREE_MAIL_DOMAIN_LENGTHS wanted)
    if(NOT count EQUAL wanted)
        message(FATAL_ERROR "KV_FREE_MAIL_DOMAINS must have ${wanted} entries, got ${count}")
    endif()
    set(number 0)
    foreach(entry length IN ZIP_LISTS domains KV_FREE_MAIL_DOMAIN_LENGTHS)
        math(EXPR number "${number} + 1")
        # A domain in plain letters, digits, dots and hyphens: the entries become C++ string
        # literals, so nothing else may stand in them.
        if(NOT entry MATCHES "^@[A-Za-z0-9.-]+$")
            message(FATAL_ERROR "KV_FREE_MAIL_DOMAINS entry ${number} ('${entry}') must be '@' "
                                "followed by a domain of letters, digits, dots and hyphens")
        endif()
        string(LENGTH "${entry}" actual)
        if(NOT actual EQUAL length)
            message(FATAL_ERROR "KV_FREE_MAIL_DOMAINS entry ${number} ('${entry}') must be "
                                "${length} bytes long, '@' included, but is ${actual}")
        endif()
    endforeach()
endfunction()

kv_check_free_mail_domains("${KV_FREE_MAIL_DOMAINS}")

# Writes the list as the body of a C++ array initialiser to out_file (rewritten only when it
# changes, so that a configure run does not force a rebuild).
function(kv_write_free_mail_domains out_file)
    set(body "// Generated from KV_FREE_MAIL_DOMAINS by cmake/free_mail_domains.cmake.\n")
    foreach(entry IN LISTS KV_FREE_MAIL_DOMAINS)
        string(APPEND body "\"${entry}\",\n")
    endforeach()
    set(old "")
    if(EXISTS "${out_file}")
        file(READ "${out_file}" old)
    endif()
    if(NOT old STREQUAL body)
        file(WRITE "${out_file}" "${body}")
    endif()
endfunction()
