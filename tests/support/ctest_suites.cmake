# Lists the cases of one GoogleTest program and writes, for ctest, one test
# per suite: the suite's cases run in one process, so that what the suite
# sets up once (a test CA, a database server) is set up once, and the
# program's start (sanitizer runtime, static registries) is paid once per
# suite instead of once per case.
#
#   cmake -D PROGRAM=<program> -D OUTPUT=<file> -D LABEL=<label>
#         -D SKIP_LINE=<line> -D COSTS=<file> -P ctest_suites.cmake
#
# COSTS holds lines "Suite.Case seconds" for the slowest cases (seconds on a
# busy two-core machine). A suite's cost is the sum of its cases' costs, a
# case not named there counting two seconds: ctest starts the costliest
# suites first on a build folder that has no measured times yet. A suite's
# time-out grows with its cost.
cmake_minimum_required(VERSION 3.25)

foreach(argument PROGRAM OUTPUT LABEL SKIP_LINE COSTS)
  if(NOT DEFINED ${argument})
    message(FATAL_ERROR "ctest_suites.cmake: ${argument} is not given")
  endif()
endforeach()

execute_process(COMMAND ${PROGRAM} --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 300)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${errors}")
endif()

set(default_cost 2)
file(STRINGS ${COSTS} cost_lines)
foreach(line IN LISTS cost_lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.([A-Za-z0-9_/]+) ([0-9]+)$")
    set(cost_of_${CMAKE_MATCH_1}.${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
  endif()
endforeach()

# gtest lists "Suite." on a line of its own and each case indented by two
# blanks below it; a typed or parameterised one ends in "  # <parameter>",
# which may hold any character and is dropped first.
string(REGEX REPLACE "  # [^\n]*" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(suites)
set(suite)
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.$")
    set(suite ${CMAKE_MATCH_1})
    list(APPEND suites ${suite})
    set(cases_of_${suite})
  elseif(line MATCHES "^  ([A-Za-z0-9_/]+)$" AND suite)
    list(APPEND cases_of_${suite} ${CMAKE_MATCH_1})
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "${PROGRAM} listed a line that is neither a suite nor a case: ${line}")
  endif()
endforeach()
if(NOT suites)
  message(FATAL_ERROR "${PROGRAM} lists no test")
endif()

set(text "")
foreach(suite IN LISTS suites)
  set(cost 0)
  foreach(case IN LISTS cases_of_${suite})
    if(DEFINED cost_of_${suite}.${case})
      math(EXPR cost "${cost} + ${cost_of_${suite}.${case}}")
    else()
      math(EXPR cost "${cost} + ${default_cost}")
    endif()
  endforeach()
  math(EXPR timeout "120 + 3 * ${cost}")
  string(APPEND text
    "add_test([=[${suite}]=] [==[${PROGRAM}]==] [=[--gtest_filter=${suite}.*]=])\n"
    "set_tests_properties([=[${suite}]=] PROPERTIES LABELS [=[${LABEL}]=] TIMEOUT ${timeout} COST ${cost}"
    " SKIP_REGULAR_EXPRESSION [==[${SKIP_LINE}]==])\n")
endforeach()
file(WRITE ${OUTPUT} "${text}")
