# Run by ctest when it reads the test list (CMakeLists.txt beside this file
# makes ctest include it, with the variables below set): one ctest test per
# case of e2e_tests.exe and Wine version, each in an audio environment of
# its own (scripts/run-e2e.sh), so that the cases run side by side:
#
#   e2e_wine8.<Suite>.<Test>    the machine's Wine
#   e2e_wine10.<Suite>.<Test>   Wine 10 in the Debian 13 root
#
# The cases come from the program itself (--gtest_list_tests), listed again
# whenever the program is newer than the list, so that a new case or suite
# is a new test without any change here. A program that is missing, that
# cannot be listed or that lists no case is a failing test of its own,
# never an empty tier.
#
# Set by the includer: E2E_EXE, E2E_LIST (the listing, cached), E2E_SCRIPTS,
# E2E_BUILD_DIR, E2E_ENVIRONMENT, E2E_PROPERTIES (for every test made here).
# The listing runs on the machine's Wine in WINEPREFIX (the test preset's;
# the build folder's wineprefix when none is set).

# A test that fails with MESSAGE, in place of the cases.
function(e2e_broken name message)
  add_test(${name} bash -c "echo \"$1\"; exit 1" e2e "${message}")
  set_tests_properties(${name} PROPERTIES LABELS e2e)
endfunction()

if(NOT EXISTS "${E2E_EXE}")
  e2e_broken(e2e_tests_NOT_BUILT "${E2E_EXE} is not built")
  return()
endif()

if(NOT EXISTS "${E2E_LIST}" OR "${E2E_EXE}" IS_NEWER_THAN "${E2E_LIST}")
  set(prefix "$ENV{WINEPREFIX}")
  if(NOT prefix)
    set(prefix "${E2E_BUILD_DIR}/wineprefix")
  endif()
  execute_process(COMMAND env "WINEPREFIX=${prefix}" WINEDEBUG=-all
                          wine "${E2E_EXE}" --gtest_list_tests
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors
                  RESULT_VARIABLE status TIMEOUT 300)
  if(NOT status EQUAL 0)
    file(REMOVE "${E2E_LIST}")
    string(REPLACE ";" "," errors "${errors}")
    e2e_broken(e2e_tests_LIST "listing the cases of ${E2E_EXE} failed (${status}): ${errors}")
    return()
  endif()
  file(WRITE "${E2E_LIST}" "${listing}")
endif()

# GoogleTest's listing: "Suite." lines, each followed by "  Test" lines;
# parameterised ones carry a "  # GetParam() = ..." comment.
file(STRINGS "${E2E_LIST}" lines)
set(cases "")
set(suite "")
foreach(line IN LISTS lines)
  string(REPLACE "\r" "" line "${line}")
  if(line MATCHES "^([^ #]+\\.)( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  +([^ #]+)( .*)?$" AND suite)
    list(APPEND cases "${suite}${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT cases)
  e2e_broken(e2e_tests_LIST "${E2E_EXE} lists no case (${E2E_LIST})")
  return()
endif()

foreach(case IN LISTS cases)
  set(run bash "${E2E_SCRIPTS}/run-e2e.sh" "${E2E_EXE}" "--gtest_filter=${case}")
  add_test(e2e_wine8.${case} ${run})
  add_test(e2e_wine10.${case} bash "${E2E_SCRIPTS}/debian13-root.sh" run ${run})
  set_tests_properties(e2e_wine8.${case} e2e_wine10.${case} PROPERTIES
                       ${E2E_PROPERTIES} ENVIRONMENT "${E2E_ENVIRONMENT}")
  if(case MATCHES "(^|\\.)DISABLED_")
    set_tests_properties(e2e_wine8.${case} e2e_wine10.${case} PROPERTIES DISABLED TRUE)
  endif()
  # The build folder is bound into the root at its own path (it may lie
  # outside the repository); a missing root exits 77.
  set_tests_properties(e2e_wine10.${case} PROPERTIES
                       ENVIRONMENT "${E2E_ENVIRONMENT};DEBIAN13_BIND=${E2E_BUILD_DIR}")
endforeach()
