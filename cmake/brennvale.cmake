# Helpers shared by every component folder.
include(GoogleTest)
set(BV_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# Adds every child folder of DIR that has a CMakeLists.txt; folders without
# one are searched further down, so nested component trees need no glue.
function(bv_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true "${dir}/*")
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY "${child}")
      if(EXISTS "${child}/CMakeLists.txt")
        file(RELATIVE_PATH rel "${CMAKE_CURRENT_SOURCE_DIR}" "${child}")
        add_subdirectory("${child}" "${CMAKE_CURRENT_BINARY_DIR}/${rel}")
      else()
        bv_add_subdirectories("${child}")
      endif()
    endif()
  endforeach()
endfunction()

# bv_test(NAME name SOURCES a_test.cc ... DEPS lib ... [LABELS l ...] [TIMEOUT s]
#         [RUN_SERIAL | ALONE | E2E [E2E_SLOTS n]] [SUITES] [COST s] [ALONE_CASES Suite.Case ...])
# One GoogleTest executable registered with CTest, one test per case.
# RUN_SERIAL keeps real-time tests whose bounds need the machine to
# themselves from sharing it with other tests; with BV_SERIAL_LABEL they get
# the label "serial" instead, for a run of their own after the others
# (scripts/test.sh), a few at a time. ALONE, or ALONE_CASES for some cases,
# is for tests that missed their bounds even beside those real-time tests:
# they run alone (RUN_SERIAL), with BV_SERIAL_LABEL in that later run. E2E marks end-to-end tests
# isolated in namespaces of their own: they run beside others, each taking
# E2E_SLOTS (default 1) of the CTest resource "e2e", which scripts/test.sh
# sizes to the memory; they carry the label "e2e". SUITES registers one CTest test
# per GoogleTest suite ("Suite.*", TIMEOUT then bounds the whole suite), so
# the checks of a suite share what its SetUpTestSuite starts. COST, about
# the seconds a test takes, starts the longest first when CTest runs several
# at once: a fresh tree has no times of an earlier run to order them by, and
# one started last kept the whole run waiting.
function(bv_test)
  cmake_parse_arguments(T "RUN_SERIAL;ALONE;E2E;SUITES" "NAME;TIMEOUT;E2E_SLOTS;COST" "SOURCES;DEPS;LABELS;ALONE_CASES" ${ARGN})
  if(NOT BV_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gmock_main GTest::gtest Threads::Threads)
  if(BV_TEST_NO_PIE)
    target_link_options(${T_NAME} PRIVATE -no-pie)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(properties TIMEOUT ${T_TIMEOUT})
  if(T_COST)
    list(APPEND properties COST ${T_COST})
  endif()
  if(T_ALONE)
    if(BV_SERIAL_LABEL)
      list(APPEND T_LABELS serial)
    endif()
    list(APPEND properties RUN_SERIAL TRUE)
  elseif(T_RUN_SERIAL AND BV_SERIAL_LABEL)
    list(APPEND T_LABELS serial)
  elseif(T_RUN_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  if(T_E2E)
    if(NOT T_E2E_SLOTS)
      set(T_E2E_SLOTS 1)
    endif()
    list(APPEND properties RESOURCE_GROUPS e2e:${T_E2E_SLOTS})
    list(APPEND T_LABELS e2e)
  endif()
  if(T_SUITES)
    bv_add_gtest_suites(${T_NAME} "${T_LABELS}" ${properties})
    return()
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
  # Labels go on after discovery: a list of them does not survive its
  # property arguments.
  if(T_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
    file(WRITE ${labels_file} "if(${T_NAME}_TESTS)
  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS [=[${T_LABELS}]=])
endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
  if(T_ALONE_CASES)
    set(alone_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_alone.cmake)
    file(WRITE ${alone_file} "")
    set(alone_labels ${T_LABELS})
    if(BV_SERIAL_LABEL)
      list(APPEND alone_labels serial)
      list(REMOVE_DUPLICATES alone_labels)
    endif()
    foreach(case ${T_ALONE_CASES})
      file(APPEND ${alone_file} "list(FIND ${T_NAME}_TESTS [=[${case}]=] found)
if(NOT found EQUAL -1)
  set_tests_properties([=[${case}]=] PROPERTIES LABELS [=[${alone_labels}]=] RUN_SERIAL TRUE)
endif()
")
    endforeach()
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${alone_file})
  endif()
endfunction()

# One CTest test per GoogleTest suite of TARGET, listed after each build
# (cmake/gtest_suites.cmake), with LABELS and the given NAME VALUE test
# properties; those are applied when CTest reads the list, so a new
# configuration changes them without a rebuild. A suite all of whose checks
# skipped shows as skipped.
function(bv_add_gtest_suites target labels)
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(properties "LABELS [=[${labels}]=]")
  foreach(item ${ARGN})
    string(APPEND properties " [=[${item}]=]")
  endforeach()
  # gtest's summary when every check skipped and none failed.
  string(APPEND properties " SKIP_REGULAR_EXPRESSION [=[\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [^\n]*\n(\\[  SKIPPED \\] [^\n]*\n)*$]=]")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${target}> -DOUT=${base}_suites.cmake
      -DLIST=${target}_SUITES -P ${BV_CMAKE_DIR}/gtest_suites.cmake
    VERBATIM)
  file(WRITE ${base}_suites_include.cmake "if(EXISTS [=[${base}_suites.cmake]=])
  include([=[${base}_suites.cmake]=])
  if(${target}_SUITES)
    set_tests_properties(\${${target}_SUITES} PROPERTIES ${properties})
  endif()
else()
  add_test([=[${target}_NOT_BUILT]=] [=[${target}_NOT_BUILT]=])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_suites_include.cmake)
endfunction()

# bv_program_test(NAME name SOURCES a_test.cc ... [DEPS lib ...] [TIMEOUT s] [HOST_DRIVER]
#                 [E2E_SLOTS n | RUN_SERIAL | ALONE] [SUITES] [COST s] [ALONE_CASES Suite.Case ...])
# A test that runs the built program on a display of its own and reads its
# screen: BRENNVALE_EXE names the program; its input goes to that display
# only, so it runs beside other tests as an end-to-end test (E2E_SLOTS, default
# 1, of the "e2e" resource), or alone with RUN_SERIAL where its bounds need
# the machine. HOST_DRIVER: BV_SESSION_RUNTIME_DRIVER names the session
# driver it runs as the host. ALONE, SUITES, COST and ALONE_CASES as for bv_test.
function(bv_program_test)
  cmake_parse_arguments(P "HOST_DRIVER;SUITES;RUN_SERIAL;ALONE" "NAME;TIMEOUT;E2E_SLOTS;COST" "SOURCES;DEPS;ALONE_CASES" ${ARGN})
  if(NOT P_E2E_SLOTS)
    set(P_E2E_SLOTS 1)
  endif()
  set(mode E2E E2E_SLOTS ${P_E2E_SLOTS})
  if(P_RUN_SERIAL)
    set(mode RUN_SERIAL)
  elseif(P_ALONE)
    set(mode ALONE)
  endif()
  set(suites "")
  if(P_SUITES)
    set(suites SUITES)
  endif()
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 240)
  endif()
  set(cost "")
  if(P_COST)
    set(cost COST ${P_COST})
  endif()
  bv_test(NAME ${P_NAME}
    SOURCES ${P_SOURCES}
    DEPS ${P_DEPS} brennvale_config_center brennvale_runtime_testing brennvale_runtime_wiring bv_testing
      brennvale_ui_runtime brennvale_logging X11 brennvale_screen_grab dep::stb
    LABELS shell
    TIMEOUT ${P_TIMEOUT}
    ${mode} ${suites} ${cost}
    ALONE_CASES ${P_ALONE_CASES})
  if(BV_TESTS)
    target_compile_definitions(${P_NAME} PRIVATE BRENNVALE_EXE="$<TARGET_FILE:brennvale>")
    add_dependencies(${P_NAME} brennvale)
    if(P_HOST_DRIVER)
      target_compile_definitions(${P_NAME} PRIVATE
        BV_SESSION_RUNTIME_DRIVER="$<TARGET_FILE:brennvale_session_runtime_driver>")
      add_dependencies(${P_NAME} brennvale_session_runtime_driver)
    endif()
  endif()
endfunction()

# bv_bench(NAME name SOURCES a_bench.cc ... DEPS lib ... [TEST_TREE])
# TEST_TREE also compiles it (without running it) in the test build, for
# benchmarks whose helpers only the tests otherwise build.
function(bv_bench)
  cmake_parse_arguments(B "TEST_TREE" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT BV_BENCH AND NOT (B_TEST_TREE AND BV_TESTS AND TARGET benchmark::benchmark))
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark_main benchmark::benchmark Threads::Threads)
  if(BV_BENCH)
    set_property(GLOBAL APPEND PROPERTY BV_BENCHMARKS ${B_NAME})
  endif()
endfunction()

# bv_fuzz(NAME name SOURCES a_fuzz.cc ... DEPS lib ... [SEEDS dir])
# A libFuzzer target, registered as a CTest test (label "fuzz") that runs for
# BV_FUZZ_SECONDS; SEEDS is an optional folder of starting inputs.
set(BV_FUZZ_SECONDS 10 CACHE STRING "Seconds each fuzz target runs in the test script")
# A fixed seed keeps CI runs repeatable; pass another to explore further.
set(BV_FUZZ_SEED 1 CACHE STRING "libFuzzer seed of the bounded fuzz runs")
function(bv_fuzz)
  cmake_parse_arguments(F "" "NAME;SEEDS" "SOURCES;DEPS" ${ARGN})
  if(NOT BV_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS} bv_fuzz_capture)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY BV_FUZZERS ${F_NAME})
  set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${F_NAME})
  file(MAKE_DIRECTORY ${corpus})
  set(seeds "")
  if(F_SEEDS)
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/${F_SEEDS})
  endif()
  add_test(NAME ${F_NAME}
    COMMAND ${F_NAME} -seed=${BV_FUZZ_SEED} -max_total_time=${BV_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=10 ${corpus} ${seeds})
  # Scratch files stay in the build tree, whatever a target leaves behind.
  set(scratch ${CMAKE_BINARY_DIR}/fuzz-tmp)
  file(MAKE_DIRECTORY ${scratch})
  set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 180 ENVIRONMENT "TMPDIR=${scratch}")
endfunction()

# Marks test sources that stay optimised where BV_TEST_SOURCE_FLAGS would
# take that off: those whose own code analyses what they record.
function(bv_optimised_test_sources)
  foreach(source ${ARGN})
    get_filename_component(path ${source} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY BV_OPTIMISED_TEST_SOURCES ${path})
  endforeach()
endfunction()

# Marks sources that include websocketpp: it does not build as C++20.
function(bv_cxx17_sources)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-std=c++17")
endfunction()
