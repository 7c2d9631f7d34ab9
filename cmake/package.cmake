# The Debian package, built by CPack (`cpack -G DEB` in the build folder, or
# scripts/package): what cmake --install puts in place, with the runtime
# dependencies and the maintainer scripts of packaging/debian/.
#
# The package installs under the build's CMAKE_INSTALL_PREFIX, because the
# programs carry the folder of their resource library as the build installs
# it; scripts/package configures /usr, where a Debian package belongs.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(XEL_PACKAGE_MAINTAINER "XEL Access packaging <xelaccess@korvane.com>"
  CACHE STRING "Maintainer field of the Debian package")
set(XEL_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME xelaccess)
set(CPACK_PACKAGE_VENDOR Korvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${XEL_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${XEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The changelog's newest entry names the version being packaged.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog _xel_changelog_top LIMIT_COUNT 1)
if(NOT _xel_changelog_top MATCHES "^xelaccess \\(${PROJECT_VERSION}-${XEL_PACKAGE_RELEASE}\\) ")
  message(WARNING "packaging/debian/changelog begins with '${_xel_changelog_top}', not an entry "
                  "for ${PROJECT_VERSION}-${XEL_PACKAGE_RELEASE}: add one before packaging")
endif()
file(READ ${PROJECT_SOURCE_DIR}/packaging/debian/description CPACK_DEBIAN_PACKAGE_DESCRIPTION)
# Debian 12 names. The libraries are what the programs and the module link,
# with the lowest versions dpkg-shlibdeps finds for them (tests/package checks
# that every linked library's package is named here; cpp-httplib serves the
# demo site, libpq the provisioning service's PostgreSQL); chromium is the browser
# xel-browser drives, dbus the session bus of the user-interface channel.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0), libxml2 (>= 2.7.4), libssl3 (>= 3.0.0), libcurl4 (>= 7.63.0), libsqlite3-0 (>= 3.20.0), libpq5 (>= 9.0~), libsystemd0 (>= 237), libcpp-httplib0.11 (>= 0.11.4+ds), chromium, dbus")
# A session bus for every desktop session, and a notification service for
# XELUIManager's questions.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "dbus-user-session | dbus-x11")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "notification-daemon")

# The maintainer scripts name the folders as this build installs them.
set(XEL_PKGLIBDIR ${CMAKE_INSTALL_FULL_LIBDIR}/xelaccess)
set(XEL_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(_xel_scripts)
foreach(_xel_script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${_xel_script}
    ${CMAKE_BINARY_DIR}/packaging/debian/${_xel_script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
  list(APPEND _xel_scripts ${CMAKE_BINARY_DIR}/packaging/debian/${_xel_script})
endforeach()
# The host manifests under /etc are the admin's to change: dpkg keeps an
# edited one on upgrade and removes them only on purge.
if(TARGET xel-native-host)
  set(_xel_conffiles)
  foreach(_folder chromium/native-messaging-hosts opt/chrome/native-messaging-hosts)
    string(APPEND _xel_conffiles
      "${CMAKE_INSTALL_FULL_SYSCONFDIR}/${_folder}/com.korvane.xelaccess.json\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/debian/conffiles "${_xel_conffiles}")
  list(APPEND _xel_scripts ${CMAKE_BINARY_DIR}/packaging/debian/conffiles)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_xel_scripts})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
