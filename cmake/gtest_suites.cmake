# cmake -DEXE=... -DOUT=... -DLIST=... -P gtest_suites.cmake
# Writes OUT, a CTest script with one test per GoogleTest suite of EXE
# (named "Suite.*" and run with that filter), so the checks of a suite share
# what its SetUpTestSuite starts; the variable LIST names those tests.
execute_process(COMMAND ${EXE} --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE status
  TIMEOUT 60)
if(NOT status EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${status}):\n${listing}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(names "")
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with a dot (a typed
  # suite's comment follows it).
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite ${CMAKE_MATCH_1})
    string(APPEND script "add_test([=[${suite}.*]=] [=[${EXE}]=] [=[--gtest_filter=${suite}.*]=])\n")
    string(APPEND names " [=[${suite}.*]=]")
  endif()
endforeach()
file(WRITE ${OUT} "${script}set(${LIST}${names})\n")
