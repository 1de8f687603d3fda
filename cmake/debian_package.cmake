# The Debian package of the vendor's side: the registration service, ucid-open and kv-identity
# in /usr/bin, the service's unit in /lib/systemd/system, a manual page each, the README and
# the alert rules (examples/alerts.yml).
#   cmake --build build --target package    (build/kestravonix-vendor-tools_VERSION_ARCH.deb)
# Its dependencies come from dpkg-shlibdeps. Its maintainer scripts only tell systemd about the
# unit (installed, not enabled: the service needs its certificate and key first). The install
# rules are the package's: its paths are /usr's (the unit names /usr/bin).
set(KV_PACKAGE_NAME kestravonix-vendor-tools)
set(KV_PACKAGE_DOC share/doc/${KV_PACKAGE_NAME})
set(debian_dir ${CMAKE_CURRENT_LIST_DIR}/debian)

# The changelog's newest entry is this version, so that the two cannot drift apart.
file(STRINGS ${debian_dir}/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^${KV_PACKAGE_NAME} \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "cmake/debian/changelog starts with '${changelog_top}', not version "
                        "${PROJECT_VERSION} of ${KV_PACKAGE_NAME}: add an entry for it")
endif()

# Manual pages and the changelog as Debian ships them: gzip -9 without a name or a time stamp.
set(package_files ${PROJECT_BINARY_DIR}/package-files)
set(man_pages kv-registration-service.8 ucid-open.1 kv-identity.1)
set(compressed)
foreach(page ${man_pages})
    configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page} ${package_files}/${page} @ONLY)
    list(APPEND compressed ${package_files}/${page})
endforeach()
configure_file(${debian_dir}/changelog ${package_files}/changelog COPYONLY)
configure_file(${debian_dir}/copyright ${package_files}/copyright @ONLY)
list(APPEND compressed ${package_files}/changelog)
set(compressed_outputs)
foreach(file ${compressed})
    add_custom_command(OUTPUT ${file}.gz
        COMMAND gzip -9 -n -c ${file} > ${file}.gz
        DEPENDS ${file} VERBATIM)
    list(APPEND compressed_outputs ${file}.gz)
endforeach()
add_custom_target(kv_package_files ALL DEPENDS ${compressed_outputs})

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS kv-registration-service ucid-open kv-identity RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/tools/kv-registration-service/kv-registration-service.service
    DESTINATION /lib/systemd/system PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
foreach(page ${man_pages})
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
    install(FILES ${package_files}/${page}.gz DESTINATION share/man/man${section})
endforeach()
install(FILES ${package_files}/changelog.gz ${package_files}/copyright
    ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${KV_PACKAGE_DOC})
install(FILES ${PROJECT_SOURCE_DIR}/docs/alerts.yml DESTINATION ${KV_PACKAGE_DOC}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KV_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_CONTACT "KESTRA/VONIX <${KV_VENDOR_CONTACT_ADDRESS}>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "KESTRA/VONIX registration service and support tools")
# The extended description, below the summary line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kv-registration-service takes the installer's registrations over HTTPS and
stores them in SQLite or PostgreSQL, with a console for the vendor's staff and
Prometheus metrics. ucid-open opens the offline request files that customers
send by mail, and kv-identity shows the identity that a machine sends.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${KV_VENDOR_WEB_ADDRESS}/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${debian_dir}/postinst ${debian_dir}/prerm
    ${debian_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
