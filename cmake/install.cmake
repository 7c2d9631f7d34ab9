# What `cmake --install` adds beyond the rules the targets' own folders carry.
#
# Already installed by their folders (kept there, not repeated here):
#   xelctl, xel-browser, xel-provisioning-service   bin/
#   XELUIManager                                    lib/.../xelaccess (beside the module)
#   XELAddOnForIE.so, libnqsofttokenresource0409.so lib/.../xelaccess
#   nqsofttokensdk.h, nqst_records.h                include/xelaccess
#   xelaccess-sdk.pc                                lib/.../pkgconfig
# Added here: the demo site, the example lists and token, the desktop
# entry of the browser host, and the extension with its native host.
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
