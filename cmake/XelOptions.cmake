# Build options shared by every target.
option(XEL_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
# A fuzz build is for the fuzz targets: the suites and benchmarks have builds
# of their own (the sanitizer runs in .ci/run), so they are off there unless
# asked for. Whatever is built links with the fuzz build's sanitizers.
if(XEL_FUZZ)
  set(_xel_suites_default OFF)
else()
  set(_xel_suites_default ON)
endif()
option(XEL_BUILD_TESTS "Build the GoogleTest suites" ${_xel_suites_default})
option(XEL_BUILD_BENCHMARKS "Build the Google Benchmark programs" ${_xel_suites_default})
set(XEL_SANITIZE "" CACHE STRING "Sanitizers to build with: address;undefined, or thread")
option(XEL_WERROR "Treat warnings as errors" OFF)

add_compile_options(-Wall -Wextra)
# GCC 12 reports -Wrestrict for std::string concatenation at -O3 (a false
# positive inside libstdc++, fixed in GCC 13); Release builds would fail with
# -Werror for code that is fine.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()
if(XEL_WERROR)
  add_compile_options(-Werror)
endif()
# Every relocation is resolved at start, so that the whole relocation table
# can be read-only (full RELRO) in the programs and the module.
add_link_options(LINKER:-z,now)
# Optimised builds (the package is made from one) check the buffer sizes of
# the C library's string and memory functions where the compiler knows them.
# Sanitizer and fuzz builds check more than that in their own way.
if(NOT XEL_SANITIZE AND NOT XEL_FUZZ)
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()

# ccache, when installed, keeps rebuilds cheap: the stages of CI and the
# build folders of one checkout share compiled objects where flags agree.
find_program(XEL_CCACHE ccache)
if(XEL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${XEL_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${XEL_CCACHE})
endif()

if(XEL_SANITIZE AND XEL_FUZZ)
  message(FATAL_ERROR "XEL_FUZZ brings its own sanitizers (address, undefined); leave XEL_SANITIZE empty")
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
  # Every object carries the fuzzer's coverage instrumentation and both
  # sanitizers; every program links the sanitizer runtimes, and only the fuzz
  # targets link libFuzzer itself (fuzz/CMakeLists.txt). A sanitizer report
  # ends the run, so that libFuzzer keeps the input that caused it.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  # clang links the sanitizer runtime into programs only: a shared library
  # leaves its calls into the runtime to the program that loads it, even one
  # that otherwise asks the linker to resolve every symbol (the add-on
  # module's -Wl,--no-undefined). The flag goes last, after the target's own.
  foreach(_xel_rule CMAKE_C_CREATE_SHARED_LIBRARY CMAKE_CXX_CREATE_SHARED_LIBRARY
                    CMAKE_C_CREATE_SHARED_MODULE CMAKE_CXX_CREATE_SHARED_MODULE)
    string(APPEND ${_xel_rule} " -Wl,-z,undefs")
  endforeach()
  # libstdc++ 12 offers std::source_location only to clang 15 and later.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15)
    include_directories(BEFORE SYSTEM ${CMAKE_CURRENT_LIST_DIR}/clang14)
  endif()
endif()

# xel_add_library(<folder> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Defines the static library xel_<folder> whose public headers sit at src/<folder>/.
function(xel_add_library folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(xel_${folder} STATIC ${ARG_SOURCES})
  target_include_directories(xel_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(xel_${folder} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()
