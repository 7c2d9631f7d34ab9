# Build options shared by every target.
option(XEL_BUILD_TESTS "Build the GoogleTest suites" ON)
option(XEL_BUILD_BENCHMARKS "Build the Google Benchmark programs" ON)
option(XEL_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
set(XEL_SANITIZE "" CACHE STRING "Sanitizers to build with: address;undefined, or thread")
option(XEL_WERROR "Treat warnings as errors" OFF)

add_compile_options(-Wall -Wextra)
if(XEL_WERROR)
  add_compile_options(-Werror)
endif()

if(XEL_SANITIZE)
  string(REPLACE ";" "," _xel_san "${XEL_SANITIZE}")
  add_compile_options(-fsanitize=${_xel_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_xel_san})
endif()

if(XEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "XEL_FUZZ needs clang (configure with CXX=clang++ CC=clang)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# xel_add_library(<folder> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Defines the static library xel_<folder> whose public headers sit at src/<folder>/.
function(xel_add_library folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(xel_${folder} STATIC ${ARG_SOURCES})
  target_include_directories(xel_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(xel_${folder} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()
