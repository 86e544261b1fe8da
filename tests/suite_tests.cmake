# SPDX-License-Identifier: GPL-3.0-or-later
# add_suite_tests(TARGET PREFIX TIMEOUT): one CTest test per GoogleTest
# suite of TARGET, named PREFIX<Suite> and running that suite alone, for
# suites whose fixture starts something costly once for all its tests (one
# test per test would start it again for each). The suites are read from
# the built binary each time CTest runs, so a suite nobody listed still
# runs.
set(fenceloom_suite_lister "${CMAKE_CURRENT_LIST_DIR}/suite_tests_list.cmake")

function(add_suite_tests target prefix timeout)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  file(GENERATE OUTPUT "${script}" CONTENT
    "set(binary [==[$<TARGET_FILE:${target}>]==])
set(prefix [==[${prefix}]==])
set(timeout [==[${timeout}]==])
include([==[${fenceloom_suite_lister}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
