# The Debian package (scripts/package): the program and the operators' tools in
# /usr/bin, the systemd unit, the configuration and the key's environment file
# as conffiles, a system user for the unit. Its runtime libraries are found by
# dpkg-shlibdeps. The version is the project's, which `kestrune --version` shows.

# Packing takes what is built and builds nothing itself (scripts/package builds
# the four programs first): `cpack` would otherwise build every target.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS kestrune kestrune-cron config-seal data-call RUNTIME DESTINATION bin)
# The unit as deploy/ has it, with the program where the package puts it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/deploy/kestrune.service)
file(READ ${PROJECT_SOURCE_DIR}/deploy/kestrune.service KESTRUNE_UNIT)
string(REPLACE "/usr/local/bin/kestrune" "/usr/bin/kestrune" KESTRUNE_UNIT "${KESTRUNE_UNIT}")
file(WRITE ${PROJECT_BINARY_DIR}/deb/kestrune.service "${KESTRUNE_UNIT}")
install(FILES ${PROJECT_BINARY_DIR}/deb/kestrune.service DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/configs/config.yaml DESTINATION /etc/kestrune)
# Group kestrune is given by postinst, once the user exists.
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/kestrune.env DESTINATION /etc/kestrune
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "kestrune maintainers <kestrune@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "schedule-flow triggers and timeout warnings of the platform")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Keeps one cron entry per schedule flow of every project and starts flow runs on\nthe platform's flow engine when they fire; starts the alarm flows of data points\nreported offline.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # kestrune_<version>_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")  # postinst; the libraries come from dpkg-shlibdeps
# Binaries ship without their debug sections, as Debian's do.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
