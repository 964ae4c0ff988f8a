# What the Debian package installs, and how CPack builds it:
#   /opt/tovakagent/bin/      the agent and the update installer
#   /opt/tovakagent/etc, log  the agent's state and log directories
#   /usr/lib/systemd/system/  the service and its timer
#   /opt/tovakagent/etc/update-signing.pem  with TOVAK_UPDATE_SIGNING_KEY set
#   /opt/tovakagent/etc/update-root.pem, update-keyset.package, update-package.release
#                             with TOVAK_UPDATE_ROOT_KEY, TOVAK_UPDATE_KEYSET, TOVAK_PACKAGE_RELEASE set
#   /usr/share/man/man8/      tovakagent-updater.bin(8) and tovakagent-update-install(8), from the README
#   /usr/share/doc/...        the operators' README (the same section), the security notes,
#                             changelog, copyright, Prometheus alerting rules
#   /usr/sbin/                links to both programs, so that a root shell finds them
# /opt itself is not the package's: base-files makes it, and dpkg would
# delete a directory listed by the package once it is empty.
# Maintainer scripts: packaging/debian/.

set(TOVAK_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
include(${CMAKE_CURRENT_LIST_DIR}/ManPage.cmake)

# The Debian changelog a package must carry, written for this version.
string(REPLACE "-" "~" TOVAK_DEB_VERSION "${TOVAK_VERSION}")
string(TIMESTAMP TOVAK_BUILD_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(TOVAK_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog)
file(WRITE ${TOVAK_CHANGELOG}
     "tovakagent-updater (${TOVAK_DEB_VERSION}) stable; urgency=medium\n\n"
     "  * Release ${TOVAK_VERSION}.\n\n"
     " -- TovakAgent team <agent@tovakagent.invalid>  ${TOVAK_BUILD_DATE}\n")
add_custom_command(
  OUTPUT ${TOVAK_CHANGELOG}.gz
  COMMAND gzip -9nkf ${TOVAK_CHANGELOG}
  DEPENDS ${TOVAK_CHANGELOG}
  VERBATIM)
add_custom_target(deb_changelog ALL DEPENDS ${TOVAK_CHANGELOG}.gz)

# The security notes the manual page points to.
set(TOVAK_DOC_SECURITY ${PROJECT_BINARY_DIR}/doc/SECURITY.md)
add_custom_command(
  OUTPUT ${TOVAK_DOC_SECURITY}.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/SECURITY.md ${TOVAK_DOC_SECURITY}
  COMMAND gzip -9nf ${TOVAK_DOC_SECURITY}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/SECURITY.md
  VERBATIM)
add_custom_target(doc_security ALL DEPENDS ${TOVAK_DOC_SECURITY}.gz)

# Links, not copies: a self-update replaces the program behind them.
set(TOVAK_SBIN_LINKS ${PROJECT_BINARY_DIR}/sbin)
file(MAKE_DIRECTORY ${TOVAK_SBIN_LINKS})
foreach(program tovakagent-updater.bin tovakagent-update-install)
  file(CREATE_LINK /opt/tovakagent/bin/${program} ${TOVAK_SBIN_LINKS}/${program} SYMBOLIC)
endforeach()
install(FILES ${TOVAK_SBIN_LINKS}/tovakagent-updater.bin ${TOVAK_SBIN_LINKS}/tovakagent-update-install
        DESTINATION /usr/sbin)

set(TOVAK_PROGRAM_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS tovakagent-updater.bin tovakagent-update-install
        RUNTIME DESTINATION /opt/tovakagent/bin PERMISSIONS ${TOVAK_PROGRAM_PERMISSIONS})
install(DIRECTORY DESTINATION /opt/tovakagent/etc DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
install(DIRECTORY DESTINATION /opt/tovakagent/log)
install(FILES ${TOVAK_PACKAGING_DIR}/systemd/tovak-agent-updater.service
              ${TOVAK_PACKAGING_DIR}/systemd/tovak-agent-updater.timer
        DESTINATION /usr/lib/systemd/system)
install(FILES ${TOVAK_MAN_PAGE}.gz ${TOVAK_INSTALLER_MAN_PAGE}.gz DESTINATION /usr/share/man/man8)
# The public key release programs are signed with, when the build names one.
set(TOVAK_UPDATE_SIGNING_KEY "" CACHE FILEPATH "Ed25519 public key (PEM) shipped as /opt/tovakagent/etc/update-signing.pem")
if(TOVAK_UPDATE_SIGNING_KEY)
  install(FILES ${TOVAK_UPDATE_SIGNING_KEY} DESTINATION /opt/tovakagent/etc RENAME update-signing.pem
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
# The root of trust of release keys: the root key's public half and the
# fleet's key set as published; and the release number of the program the
# package carries, the floor of a freshly installed machine.
set(TOVAK_UPDATE_ROOT_KEY "" CACHE FILEPATH "Ed25519 root public key (PEM) shipped as /opt/tovakagent/etc/update-root.pem")
set(TOVAK_UPDATE_KEYSET "" CACHE FILEPATH "key set file shipped as /opt/tovakagent/etc/update-keyset.package")
set(TOVAK_PACKAGE_RELEASE "0" CACHE STRING "release number of the packaged program (0: none)")
foreach(pair "TOVAK_UPDATE_ROOT_KEY;update-root.pem" "TOVAK_UPDATE_KEYSET;update-keyset.package")
  list(GET pair 0 setting)
  list(GET pair 1 shipped_name)
  if(${setting})
    install(FILES ${${setting}} DESTINATION /opt/tovakagent/etc RENAME ${shipped_name}
            PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
if(NOT TOVAK_PACKAGE_RELEASE MATCHES "^[0-9]+$")
  message(FATAL_ERROR "TOVAK_PACKAGE_RELEASE=${TOVAK_PACKAGE_RELEASE} is not a release number")
endif()
if(TOVAK_PACKAGE_RELEASE GREATER 0)
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/update-package.release "${TOVAK_PACKAGE_RELEASE}\n")
  install(FILES ${PROJECT_BINARY_DIR}/packaging/update-package.release DESTINATION /opt/tovakagent/etc
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
install(FILES ${TOVAK_PACKAGING_DIR}/debian/copyright ${TOVAK_CHANGELOG}.gz ${TOVAK_DOC_README}.gz
              ${TOVAK_DOC_SECURITY}.gz
              ${TOVAK_PACKAGING_DIR}/prometheus/tovakagent-alerts.yml
        DESTINATION /usr/share/doc/tovakagent-updater)
install(FILES ${TOVAK_PACKAGING_DIR}/debian/lintian-overrides
        DESTINATION /usr/share/lintian/overrides RENAME tovakagent-updater)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovakagent-updater)
set(CPACK_PACKAGE_VERSION ${TOVAK_DEB_VERSION})
set(CPACK_PACKAGE_CONTACT "TovakAgent team <agent@tovakagent.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "management agent for Linux servers, one pass per timer start")
# string(CONCAT): a plain set() would make a list of the lines and lose the semicolons.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "The TovakAgent Updater enrols the machine with its backend, keeps its\n"
       "client certificate, fetches its configuration, submits the inventory,\n"
       "runs the modules the backend switches on and reports each pass. A systemd\n"
       "timer starts one pass at a time; an update installer puts a downloaded\n"
       "newer program in place before a pass.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts use deb-systemd-helper and deb-systemd-invoke. The
# host tools the agent runs (tests/package/check_dependencies.py compares them
# with these fields; bash, cat and grep are essential): systemctl for the
# units, full removal and td-agent's service; dmidecode for every inventory;
# killall only when restarting td-agent fails; td-agent for the log forwarder
# module, which a backend may never switch on.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54), systemd, dmidecode")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "psmisc")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "td-agent, prometheus-node-exporter")
# The package's marker and the metrics go into, and are deleted from, the
# textfile directory of this build.
configure_file(${TOVAK_PACKAGING_DIR}/debian/postinst ${PROJECT_BINARY_DIR}/packaging/postinst @ONLY)
configure_file(${TOVAK_PACKAGING_DIR}/debian/postrm ${PROJECT_BINARY_DIR}/packaging/postrm @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/postinst ${TOVAK_PACKAGING_DIR}/debian/prerm ${PROJECT_BINARY_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Only what this project installs: no system directories of its own.
set(CPACK_PACKAGING_INSTALL_PREFIX /)
# Never stripped: error-tracking stack traces read the programs' own symbol
# tables (a Release build carries no debug information to remove).
set(CPACK_STRIP_FILES OFF)
set(CPACK_TOVAK_PYTHON ${Python3_EXECUTABLE})
set(CPACK_TOVAK_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebWithoutOpt.cmake)
include(CPack)

if(BUILD_TESTING)
  # Packs this tree and checks the package; skipped (77) when not root or a tool is missing.
  add_test(NAME package_contents
           COMMAND ${PROJECT_SOURCE_DIR}/tests/package/check_package.sh ${PROJECT_BINARY_DIR} ${TOVAK_DEB_VERSION})
  set_tests_properties(package_contents PROPERTIES SKIP_RETURN_CODE 77 LABELS package TIMEOUT 600)
endif()
