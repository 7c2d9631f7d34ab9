# What `cmake --install` adds beyond the rules the targets' own folders carry.
#
# Already installed by their folders (kept there, not repeated here):
#   xelctl, xel-browser, xel-provisioning-service   bin/
#   XELUIManager                                    lib/.../xelaccess (beside the module)
#   XELAddOnForIE.so, libnqsofttokenresource0409.so lib/.../xelaccess
#   nqsofttokensdk.h, nqst_records.h                include/xelaccess
#   xelaccess-sdk.pc                                lib/.../pkgconfig
# Added here: the demo site, the resource library (its folder is configured
# after the module's), the example lists and token, the desktop entry of the
# browser host, the extension with its native host, the programs' manual
# pages and the package's copyright and changelog.
#
# Included once from the top-level CMakeLists.txt after every target exists.
include_guard(GLOBAL)
include(GNUInstallDirs)

# The folder that holds the add-on module, its resource library and
# XELUIManager; InstalledPath in the machine registry names it.
set(XEL_INSTALL_PKGLIBDIR ${CMAKE_INSTALL_LIBDIR}/xelaccess)
set(XEL_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/xelaccess)

# A program folder that has no install() rule of its own gets one here, so a
# folder that later adds its own rule does not install the program twice.
function(xel_install_program target folder destination)
  if(NOT TARGET ${target})
    return()
  endif()
  file(READ ${PROJECT_SOURCE_DIR}/${folder}/CMakeLists.txt _xel_rules)
  if(_xel_rules MATCHES "install[ \t]*\\(")
    return()
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${destination})
endfunction()

xel_install_program(xelctl tools/xelctl ${CMAKE_INSTALL_BINDIR})
xel_install_program(xel-browser tools/xel-browser ${CMAKE_INSTALL_BINDIR})
xel_install_program(xel-provisioning-service tools/xel-provisioning-service ${CMAKE_INSTALL_BINDIR})
xel_install_program(xel-demo-site tools/xel-demo-site ${CMAKE_INSTALL_BINDIR})
xel_install_program(XELUIManager tools/XELUIManager ${XEL_INSTALL_PKGLIBDIR})

# As a target, so that an install with stripping (CPack's) strips it too.
install(TARGETS xel_resources_0409 LIBRARY DESTINATION ${XEL_INSTALL_PKGLIBDIR})

# The site lists an admin seals for the users, and the sample token.
install(FILES
  ${PROJECT_SOURCE_DIR}/examples/relying-parties.json
  ${PROJECT_SOURCE_DIR}/examples/id-relying-parties.json
  ${PROJECT_SOURCE_DIR}/examples/sample-token.xml
  DESTINATION ${XEL_INSTALL_DATADIR}/examples)

if(TARGET xel-browser)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/xel-browser.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endif()

# The add-on in a person's own browser: the host beside the module, the
# extension unpacked where Debian's chromium loads it for every user, the
# Firefox build of it (unpacked and as an .xpi) for ESR, and the host
# manifests for Chromium, Google Chrome and Firefox.
if(TARGET xel-native-host)
  install(TARGETS xel-native-host RUNTIME DESTINATION ${XEL_INSTALL_PKGLIBDIR})
  install(DIRECTORY ${XEL_EXTENSION_BUILD_DIR}/chromium/
    DESTINATION ${CMAKE_INSTALL_DATADIR}/chromium/extensions/xelaccess)
  install(DIRECTORY ${XEL_EXTENSION_BUILD_DIR}/firefox/
    DESTINATION ${XEL_INSTALL_DATADIR}/firefox-extension)
  install(FILES ${XEL_EXTENSION_BUILD_DIR}/xelaccess@korvane.com.xpi
    DESTINATION ${XEL_INSTALL_DATADIR})
  set(_xel_manifest com.korvane.xelaccess.json)
  foreach(_folder chromium/native-messaging-hosts opt/chrome/native-messaging-hosts)
    install(FILES ${XEL_EXTENSION_BUILD_DIR}/installed/chromium/${_xel_manifest}
      DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/${_folder})
  endforeach()
  install(FILES ${XEL_EXTENSION_BUILD_DIR}/installed/firefox/${_xel_manifest}
    DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/mozilla/native-messaging-hosts)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)

# Files installed gzipped, as Debian keeps manual pages and changelogs:
# compressed at the highest level, without a name or time stamp, so that the
# same source gives the same bytes.
find_program(XEL_GZIP gzip REQUIRED)
set(_xel_gzipped)
function(xel_install_gzipped source name destination)
  set(_out ${CMAKE_BINARY_DIR}/packaging/gz/${destination}/${name}.gz)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/gz/${destination}
    COMMAND sh -c "\"$1\" -9nc \"$2\" > \"$3\"" - ${XEL_GZIP} ${source} ${_out}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  set(_xel_gzipped ${_xel_gzipped} ${_out} PARENT_SCOPE)
  install(FILES ${_out} DESTINATION ${destination})
endfunction()

# The manual page of every program installed to bin/ (packaging/man/).
foreach(_xel_program xelctl xel-browser xel-provisioning-service xel-demo-site)
  if(TARGET ${_xel_program})
    xel_install_gzipped(${PROJECT_SOURCE_DIR}/packaging/man/${_xel_program}.1
      ${_xel_program}.1 ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()

# The package's documentation folder is named after the package.
set(XEL_INSTALL_PACKAGE_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/xelaccess)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
  DESTINATION ${XEL_INSTALL_PACKAGE_DOCDIR})
xel_install_gzipped(${PROJECT_SOURCE_DIR}/packaging/debian/changelog changelog.Debian
  ${XEL_INSTALL_PACKAGE_DOCDIR})
add_custom_target(xel_gzipped_docs ALL DEPENDS ${_xel_gzipped})

# What lintian is told to accept in the package, each with its reason.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME xelaccess)
