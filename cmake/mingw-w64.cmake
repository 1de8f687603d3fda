# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64).
# libcurl and OpenSSL come from the static build that scripts/mingw-deps.sh caches; point
# KV_MINGW_DEPS at another prefix (the line that script prints) to use a different one.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KV_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KV_MINGW_HOST}-gcc)
set(CMAKE_CXX_COMPILER ${KV_MINGW_HOST}-g++)
set(CMAKE_RC_COMPILER ${KV_MINGW_HOST}-windres)

set(KV_MINGW_DEPS "/var/cache/kestravonix/mingw-current" CACHE PATH
    "Prefix of the static mingw-w64 builds of OpenSSL and libcurl (scripts/mingw-deps.sh)")

set(CMAKE_FIND_ROOT_PATH /usr/${KV_MINGW_HOST} ${KV_MINGW_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# scripts/mingw-deps.sh writes a CURLConfig.cmake whose CURL::libcurl carries the static
# OpenSSL and the Windows system libraries that both need.
set(CURL_DIR "${KV_MINGW_DEPS}/lib/cmake/CURL" CACHE PATH "")

# One self-contained program file: no libgcc, libstdc++ or winpthread DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
