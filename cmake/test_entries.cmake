# cmake -DPROGRAM=... -DNAME=... -DOUT=... -DWORKDIR=... -DTIMEOUT=... -DENV=... -P test_entries.cmake
#
# Run after each link of a test program: writes OUT, the ctest entries of the program, one for
# each of its test suites (`NAME/Suite`, run with --gtest_filter=Suite.*). Many short entries
# instead of one long one let ctest spread a program over the cores, and keep each one far from
# its timeout on a loaded machine; a suite's shared set-up (SetUpTestSuite) still runs once.
# ENV holds the entries' environment with "|" between variables (";" would split the argument).
string(REPLACE "|" ";" env "${ENV}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ${env} ${PROGRAM} --gtest_list_tests
  WORKING_DIRECTORY ${WORKDIR}
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${errors}")
endif()

# "Suite." or "Prefix/Suite." (with "  # TypeParam = ..." for a typed suite), then its tests
# indented.
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES suites)

# An entry whose tests were skipped, with none failed, shows as skipped rather than passed: a
# developer's machine may lack a part a test needs (tests/support/missing_part.h). The line
# matched is the test program's own (tests/support/skip_marker.cc).
set(skipped [==[SKIP_REGULAR_EXPRESSION [=[skipped, none failed: ]=]]==])
set(text "")
foreach(suite IN LISTS suites)
  set(entry "${NAME}/${suite}")
  string(APPEND text
         "add_test([=[${entry}]=] [=[${PROGRAM}]=] [=[--gtest_filter=${suite}.*]=])\n"
         "set_tests_properties([=[${entry}]=] PROPERTIES WORKING_DIRECTORY [=[${WORKDIR}]=] "
         "TIMEOUT ${TIMEOUT} ${skipped} ENVIRONMENT [==[${env}]==])\n")
endforeach()
if(NOT suites)
  # A program without tests still runs once, so that a failing start is seen.
  string(APPEND text
         "add_test([=[${NAME}]=] [=[${PROGRAM}]=])\n"
         "set_tests_properties([=[${NAME}]=] PROPERTIES WORKING_DIRECTORY [=[${WORKDIR}]=] "
         "TIMEOUT ${TIMEOUT} ${skipped} ENVIRONMENT [==[${env}]==])\n")
endif()
# Written only when it changes, so that ctest's own files stay as they are after a link that
# added no suite.
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
