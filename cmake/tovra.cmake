# The libraries and the test programs compile as unity builds: each batch of a target's sources
# is one translation unit, so the headers they share (gRPC, protobuf, GoogleTest, the records)
# are parsed once a batch instead of once a file, which is most of a clean build's time. Two
# sources of one target may then not define the same file-local name, and a `using namespace`
# at a file's top level reaches the files after it in its batch. A source that cannot share a
# batch sets SKIP_UNITY_BUILD_INCLUSION, with the reason beside it: among them the files that
# include the JSON codec's definitions (lib/k8s/yaml.h, codec.h), whose templates a batch
# would instantiate for every record its other files use, also records whose field tables
# (the *_fields.h headers) the batch does not include. -DTOVRA_UNITY_BATCH=0
# builds file by file (the batch size was measured on two cores: past it a change to one
# source recompiles more for little gain).
set(TOVRA_UNITY_BATCH 8 CACHE STRING "sources per unity translation unit (0: no unity build)")
function(tovra_unity name)
  if(TOVRA_UNITY_BATCH GREATER 0)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TOVRA_UNITY_BATCH})
  endif()
endfunction()

# Precompiled headers, in the sanitizer build, which clang compiles: the standard library, fmt,
# JSON, protobuf and gRPC (and GoogleTest for the tests), parsed once for all the test programs
# and once for all the libraries instead of once a translation unit, where they took most of
# its time (a batch of a command's tests: 19 CPU-s without them, 12 with them). Two headers,
# because clang takes a precompiled header only with the sanitizer options it was made with.
# Not with gcc, where a batch took longer with one than without.
set(TOVRA_PCH OFF)
if(TOVRA_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(TOVRA_PCH ON)
  find_package(fmt REQUIRED)
  set(headers <algorithm> <atomic> <chrono> <filesystem> <fstream> <functional> <map> <memory>
      <mutex> <optional> <sstream> <string> <thread> <vector> <fmt/format.h> <nlohmann/json.hpp>
      <google/protobuf/message.h> <grpcpp/grpcpp.h>)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/pch/empty.cc CONTENT "")
  add_library(tovra_pch_tests OBJECT ${PROJECT_BINARY_DIR}/pch/empty.cc)
  set_property(TARGET tovra_pch_tests PROPERTY COMPILE_OPTIONS ${TOVRA_TEST_COMPILE_OPTIONS})
  target_link_libraries(tovra_pch_tests PRIVATE fmt::fmt GTest::gtest)
  target_precompile_headers(tovra_pch_tests PRIVATE ${headers} <gtest/gtest.h>)
  add_library(tovra_pch_libs OBJECT ${PROJECT_BINARY_DIR}/pch/empty.cc)
  target_compile_options(tovra_pch_libs PRIVATE ${TOVRA_SANITIZE_OPTIONS})
  target_link_libraries(tovra_pch_libs PRIVATE fmt::fmt)
  target_precompile_headers(tovra_pch_libs PRIVATE ${headers})
  # Without the time the header was made in it, so that ccache finds the same header again.
  foreach(holder tovra_pch_tests tovra_pch_libs)
    target_compile_options(${holder} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endforeach()
endif()
# clang's sanitizer runtime names a report's frames only through llvm-symbolizer.
if(TOVRA_SANITIZE)
  find_program(TOVRA_LLVM_SYMBOLIZER NAMES llvm-symbolizer-19 llvm-symbolizer
               HINTS /usr/lib/llvm-19/bin)
endif()
# tovra_pch(NAME tests|libs): NAME compiles with the precompiled header of its kind.
function(tovra_pch name kind)
  if(TOVRA_PCH)
    target_precompile_headers(${name} REUSE_FROM tovra_pch_${kind})
  endif()
endfunction()

# tovra_library(NAME SOURCES ... DEPS ... [TESTS ...] [TEST_DEPS ...])
# A static library for one folder, and when TESTS are given one test binary
# beside it, NAME_test.
function(tovra_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  tovra_unity(${name})
  # The libraries of tests/ compile as the tests do, without the sanitizers.
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(folder MATCHES "^tests/")
    tovra_pch(${name} tests)
  else()
    tovra_pch(${name} libs)
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(A_TESTS)
    tovra_test(${name}_test SOURCES ${A_TESTS} DEPS ${name} ${A_TEST_DEPS})
  endif()
endfunction()

# tovra_test(NAME SOURCES ... DEPS ...): one GoogleTest binary, with a ctest entry for each of
# its test suites (NAME/Suite), listed after each link (see test_entries.cmake).
function(tovra_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  tovra_unity(${name})
  tovra_pch(${name} tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main test_exit)
  # The code under test is in the libraries, built as the program is; the tests' own sources,
  # mostly assertion templates, need no more than -O1 and compile a fifth faster with it (the
  # sanitizer build compiles them at -O0, see TOVRA_SANITIZE). Only ThreadSanitizer instruments
  # them: a race is seen only where both sides are.
  set_property(TARGET ${name} PROPERTY COMPILE_OPTIONS ${TOVRA_TEST_COMPILE_OPTIONS})
  if(NOT TOVRA_SANITIZE)
    set_property(TARGET ${name} APPEND PROPERTY COMPILE_OPTIONS -O1)
  endif()
  if(TOVRA_TSAN)
    set_property(TARGET ${name} APPEND PROPERTY COMPILE_OPTIONS ${TOVRA_SANITIZE_OPTIONS})
  endif()
  set(env "TOVRA_TEST_SRCDIR=${PROJECT_SOURCE_DIR}" "TOVRA_TEST_BINDIR=${PROJECT_BINARY_DIR}")
  if(TOVRA_SANITIZE)
    if(TOVRA_LLVM_SYMBOLIZER)
      list(APPEND env "ASAN_SYMBOLIZER_PATH=${TOVRA_LLVM_SYMBOLIZER}")
    endif()
    list(APPEND env "UBSAN_OPTIONS=print_stacktrace=1"
         "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
  endif()
  if(TOVRA_TSAN)
    # A report fails the test program; the test passes or fails as it would otherwise.
    list(APPEND env "TSAN_OPTIONS=exitcode=66:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
  endif()
  list(JOIN env "|" env)
  set(entries ${CMAKE_CURRENT_BINARY_DIR}/${name}_entries.cmake)
  # A hung test must not eat the whole CI budget. Most suites take seconds; under the
  # sanitizers, with as many entries at once as ./dev runs, the longest suites of the command
  # groups (a dozen program runs a case, each starting instrumented) take three to four minutes
  # on a loaded machine, so ten minutes stops only a hang.
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${name}> -DNAME=${name} -DOUT=${entries}
            -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR} -DTIMEOUT=600 "-DENV=${env}"
            -P ${PROJECT_SOURCE_DIR}/cmake/test_entries.cmake
    BYPRODUCTS ${entries}
    VERBATIM)
  # Read by ctest; before the first build the program is one entry that fails.
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include}
       "if(EXISTS [=[${entries}]=])\n  include([=[${entries}]=])\n"
       "else()\n  add_test([=[${name}_NOT_BUILT]=] [=[${name}_NOT_BUILT]=])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()
