# cmake -DLINKS=<file> -DREQUIRED=<target;...> -P check_application_links.cmake
# Fails when an application binary links a sorvane_* internal library, or
# when one of REQUIRED does not link the shared library `sorvane`.
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${LINKS}")
  message(FATAL_ERROR "No link listing at ${LINKS}")
endif()
file(STRINGS "${LINKS}" lines)
set(found "")
set(failures "")
foreach(line ${lines})
  if(NOT line MATCHES "^([^:]+): ?(.*)$")
    continue()
  endif()
  set(target "${CMAKE_MATCH_1}")
  string(REPLACE " " ";" deps "${CMAKE_MATCH_2}")
  list(APPEND found ${target})
  foreach(dep ${deps})
    # sorvane_api_testing holds end-to-end helpers that use only the C
    # header (a peer driver process, the browser test client), and
    # sorvane_synthetic_picture the stamped picture the driver sends, which
    # uses nothing of the library.
    if(dep MATCHES "sorvane_" AND NOT dep STREQUAL "sorvane_api_testing" AND
       NOT dep STREQUAL "sorvane_synthetic_picture")
      string(APPEND failures "${target} links the internal library ${dep}\n")
    endif()
  endforeach()
  if(target IN_LIST REQUIRED AND NOT "sorvane" IN_LIST deps)
    string(APPEND failures "${target} does not link the shared library sorvane\n")
  endif()
endforeach()
foreach(target ${REQUIRED})
  if(NOT target IN_LIST found)
    string(APPEND failures "${target} is not among the application's binaries\n")
  endif()
endforeach()
list(LENGTH found count)
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "${count} application binaries link no sorvane_* internal library")
