# The Debian package (scripts/package): the program and the operators' tools in
# /usr/bin with their manual pages, the systemd unit, the configuration and the
# key's environment file as conffiles (0640, group kestrune), a system user for
# the unit, the copyright file and the changelog. Its runtime libraries are found by
# dpkg-shlibdeps. The version is the project's, which `kestrune --version` shows.

# Packing takes what is built and builds nothing itself (scripts/package builds
# the four programs and kestrune_package_files first): `cpack` would otherwise build every target.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS kestrune kestrune-cron config-seal data-call RUNTIME DESTINATION bin)
# The unit as deploy/ has it, with the program where the package puts it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/deploy/kestrune.service)
file(READ ${PROJECT_SOURCE_DIR}/deploy/kestrune.service KESTRUNE_UNIT)
string(REPLACE "/usr/local/bin/kestrune" "/usr/bin/kestrune" KESTRUNE_UNIT "${KESTRUNE_UNIT}")
file(WRITE ${PROJECT_BINARY_DIR}/deb/kestrune.service "${KESTRUNE_UNIT}")
install(FILES ${PROJECT_BINARY_DIR}/deb/kestrune.service DESTINATION /lib/systemd/system)
# Both hold secrets (the servers' passwords and the platform's keys; the key to
# "AES(...)" values): never readable by others, not even between unpacking and
# postinst, which gives them group kestrune once the user exists.
install(FILES ${PROJECT_SOURCE_DIR}/configs/config.yaml ${PROJECT_SOURCE_DIR}/deploy/debian/kestrune.env
        DESTINATION /etc/kestrune PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)

# What Debian asks of every package: a copyright file, a changelog (the package
# is native: its packaging lives in this tree, so changelog.gz, not
# changelog.Debian.gz), a manual page per program (deploy/debian/manpage: help2man
# reads --help), and the overrides for the modes above. Made by the target
# kestrune_package_files, which scripts/package and the package test build.
set(KESTRUNE_DEB_FILES ${PROJECT_BINARY_DIR}/deb/changelog.gz)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/deb/changelog.gz
                   COMMAND sh -c "gzip -9n <'${PROJECT_SOURCE_DIR}/deploy/debian/changelog' >changelog.gz"
                   DEPENDS ${PROJECT_SOURCE_DIR}/deploy/debian/changelog
                   WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/deb VERBATIM)
# kestrune-cron's page also shows each subcommand's --help. config-seal takes no
# options, so its page is written by hand.
set(KESTRUNE_MAN_kestrune "schedule-flow triggers and timeout warnings of the platform")
set(KESTRUNE_MAN_kestrune-cron "check and describe cron expressions as kestrune reads them")
set(KESTRUNE_MAN_data-call "call the platform's data services as kestrune does")
set(KESTRUNE_SUBCOMMANDS_kestrune-cron next describe build)
foreach(program kestrune kestrune-cron data-call)
  set(page ${PROJECT_BINARY_DIR}/deb/man/${program}.1)
  add_custom_command(OUTPUT ${page}.gz
                     COMMAND ${PROJECT_SOURCE_DIR}/deploy/debian/manpage $<TARGET_FILE:${program}> ${PROJECT_VERSION}
                             "${KESTRUNE_MAN_${program}}" ${PROJECT_SOURCE_DIR}/deploy/debian/${program}.h2m ${page}
                             ${KESTRUNE_SUBCOMMANDS_${program}}
                     DEPENDS ${program} ${PROJECT_SOURCE_DIR}/deploy/debian/manpage
                             ${PROJECT_SOURCE_DIR}/deploy/debian/${program}.h2m VERBATIM)
  list(APPEND KESTRUNE_DEB_FILES ${page}.gz)
endforeach()
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/deb/man/config-seal.1.gz
                   COMMAND sh -c "gzip -9n <'${PROJECT_SOURCE_DIR}/deploy/debian/config-seal.1' >config-seal.1.gz"
                   DEPENDS ${PROJECT_SOURCE_DIR}/deploy/debian/config-seal.1
                   WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/deb/man VERBATIM)
list(APPEND KESTRUNE_DEB_FILES ${PROJECT_BINARY_DIR}/deb/man/config-seal.1.gz)
foreach(program kestrune kestrune-cron config-seal data-call)
  install(FILES ${PROJECT_BINARY_DIR}/deb/man/${program}.1.gz DESTINATION share/man/man1)
endforeach()
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/deb/man)
add_custom_target(kestrune_package_files DEPENDS ${KESTRUNE_DEB_FILES})
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/copyright ${PROJECT_BINARY_DIR}/deb/changelog.gz
        DESTINATION share/doc/kestrune)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/lintian-overrides DESTINATION share/lintian/overrides
        RENAME kestrune)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The same address as deploy/debian/changelog and copyright; lintian refuses a
# host that is no domain, such as localhost.
set(CPACK_PACKAGE_CONTACT "kestrune maintainers <kestrune@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "schedule-flow triggers and timeout warnings of the platform")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Keeps one cron entry per schedule flow of every project and starts flow\nruns on the platform's flow engine when they fire; starts the alarm flows\nof data points reported offline.")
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
