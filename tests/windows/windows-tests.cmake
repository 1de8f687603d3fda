# Windows test programs: built by the windows preset only (include-windows-tests.cmake reads
# this file once the whole tree is read), run under Wine by wine_tests.py
# (scripts/windows-test.sh). They take the program's own libraries; the checks that need the
# program file itself load it, as its users do. All land in <build>/tests/windows.
set(kv_windows_tests_dir ${CMAKE_CURRENT_LIST_DIR})

# Through the export table only: the headers give the types, nothing of ours is linked.
add_executable(kv-exports-check ${kv_windows_tests_dir}/exports_check.cpp)
target_include_directories(kv-exports-check PRIVATE
    ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src/strbuilder ${PROJECT_SOURCE_DIR}/src/seal
    ${PROJECT_SOURCE_DIR}/tests/support)

# The Win32 layer's reads against independent oracles, and the exported record builder.
add_executable(kv-identity-check ${kv_windows_tests_dir}/identity_check.cpp)
target_include_directories(kv-identity-check PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kv-identity-check PRIVATE kv_platform bcrypt iphlpapi)

# Both load the program file, whose image base is the mingw default 0x140000000. Their own
# image lies elsewhere, so the program maps at its preferred base and needs no relocation.
set_target_properties(kv-exports-check kv-identity-check PROPERTIES
    LINK_OPTIONS "LINKER:--image-base=0x180000000")

# The registration exchange's default trust on Windows, through our libcurl.
find_package(CURL REQUIRED)
add_executable(kv-native-trust-check ${kv_windows_tests_dir}/native_trust_check.cpp)
target_link_libraries(kv-native-trust-check PRIVATE kv_platform CURL::libcurl)

# Adds an authority to the current user's trusted root store through the CryptoAPI, and looks
# it up there: the default trust of a vendor release build, shown end to end.
add_executable(kv-root-store ${kv_windows_tests_dir}/root_store.cpp)
target_link_libraries(kv-root-store PRIVATE crypt32)

# One dialog or message box of the program per run, for the harness to drive with xdotool.
add_executable(kv-dialog-driver ${kv_windows_tests_dir}/dialog_driver.cpp)
target_link_libraries(kv-dialog-driver PRIVATE kv_driver kv_ui kv_platform)
# The program's manifest, so that the dialogs are shown as the program shows them.
kv_add_windows_resources(kv-dialog-driver)

# Describes a window of another process: rectangle, close box, focus and controls.
add_executable(kv-window-probe ${kv_windows_tests_dir}/window_probe.cpp)
target_link_libraries(kv-window-probe PRIVATE user32)

# Reads a program file's version resource and manifest, and lists the modules loaded in the
# process that shows a window (Common Controls 6 from WinSxS where the manifest asks for it).
add_executable(kv-resource-check ${kv_windows_tests_dir}/resource_check.cpp)
target_link_libraries(kv-resource-check PRIVATE version psapi user32)

# The program with the registration exchange pointed at the test peer by the environment
# (KV_E2E_ENDPOINT, KV_E2E_CA_FILE): the end-to-end variant of tests/enrol/e2e, with the
# real clock.
set(kv_windows_test_programs
    kv-exports-check kv-identity-check kv-native-trust-check kv-root-store kv-dialog-driver
    kv-window-probe kv-resource-check)
if(COMMAND kv_add_setup_program)
    kv_add_setup_program(kestravonix-setup-e2e-win
        ${PROJECT_SOURCE_DIR}/tests/enrol/e2e/e2e_target.cpp)
    list(APPEND kv_windows_test_programs kestravonix-setup-e2e-win)
endif()
set_target_properties(${kv_windows_test_programs} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/windows)
