include(GoogleTest)

# xel_add_test(<name> SOURCES ... [LIBS ...] [LABEL unit|integration] [DBUS])
# One GoogleTest executable, linked with the hermetic test main of tests/support,
# registered with CTest test by test. DBUS runs the executable (for discovery
# and for every test) under a private session bus started by dbus-run-session.
function(xel_add_test name)
  if(NOT XEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "DBUS" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} xel_test_support)
  if(ARG_DBUS)
    # Before CMake 3.28 the emulator prefix applies to native builds as well;
    # GoogleTest's discovery honours it for listing and for running.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR dbus-run-session --)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 300)
endfunction()
