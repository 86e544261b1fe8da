# SPDX-License-Identifier: GPL-3.0-or-later
# Read by CTest before it runs anything (see suite_tests.cmake), with
# `binary`, `prefix` and `timeout` set: lists the binary's suites and adds
# one test for each.
if(NOT EXISTS "${binary}")
  # Fails, so that a binary left unbuilt is seen rather than skipped.
  add_test("${prefix}NOT_BUILT" "${binary}")
  return()
endif()
execute_process(COMMAND "${binary}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE listed TIMEOUT 30)
if(NOT listed EQUAL 0)
  add_test("${prefix}NOT_LISTED" "${binary}" --gtest_list_tests)
  return()
endif()
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite's line starts at the margin and ends its name with a dot; its
  # tests follow indented.
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite MATCHES "^DISABLED_")
      add_test("${prefix}${suite}" "${binary}" "--gtest_filter=${suite}.*")
      set_tests_properties("${prefix}${suite}" PROPERTIES TIMEOUT "${timeout}")
    endif()
  endif()
endforeach()
