# Without tests (QXA_TESTS OFF) registering one does nothing.
if(DEFINED QXA_TESTS AND NOT QXA_TESTS)
  function(qxa_add_test)
  endfunction()
  function(qxa_add_test_subset)
  endfunction()
  function(qxa_add_command_test)
  endfunction()
  return()
endif()

include(GoogleTest)

# The one way tests are registered with ctest.
#
# qxa_add_test(name SOURCES .. [INCLUDES ..] [LIBRARIES ..] [DEFINITIONS ..]
#              [FILTER gtest-filter] [LABELS ..] [TIMEOUT s] [ENV A=1 B=2 ..]
#              [RESOURCE_LOCK lock ..])
#   A GoogleTest binary `name` built from SOURCES with INCLUDES, compile
#   DEFINITIONS, linked to LIBRARIES (name GTest::gtest_main there unless a
#   library brings its own main). Each of its tests is registered under its
#   own name (Suite.Test); FILTER (a --gtest_filter expression, e.g.
#   `-*Bandwidth*`) limits which.
#
# qxa_add_test_subset(binary PREFIX p FILTER gtest-filter [LABELS ..] ..)
#   The tests of an existing binary that FILTER selects, registered again as
#   `p` + Suite.Test with properties of their own (none of the binary's),
#   without building anything (e.g. the part of a binary that also runs under
#   ThreadSanitizer, or a slow part left out of the binary's FILTER). Call it
#   in the folder that adds the binary.
#
# qxa_add_command_test(name COMMAND .. [LABELS ..] ..)
#   A test that is not a GoogleTest binary (a Lua suite, a shell check).
#
# Properties, the same for all three: LABELS (tsan: also run under
# ThreadSanitizer; slow: plain build only; fuzz: the fuzz build), a TIMEOUT in
# seconds, ENV entries NAME=value, and RESOURCE_LOCK names that tests which
# must not run at the same time share. Values may use generator expressions.

# FILTER and the command form need CMake 3.22 (Debian 12 has 3.25).
if(CMAKE_VERSION VERSION_LESS 3.22)
  message(FATAL_ERROR "The tests need CMake 3.22 or later")
endif()

# set_tests_properties arguments for the parsed TEST_* properties, each value
# a bracket argument so that lists (several ENV entries) stay whole.
function(_qxa_test_properties out)
  set(text "")
  foreach(pair "LABELS;LABELS" "TIMEOUT;TIMEOUT" "ENV;ENVIRONMENT" "RESOURCE_LOCK;RESOURCE_LOCK")
    list(GET pair 0 keyword)
    list(GET pair 1 property)
    if(DEFINED TEST_${keyword})
      string(APPEND text " ${property} [==[${TEST_${keyword}}]==]")
    endif()
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Discovers the tests of `binary` that `filter` selects (all when empty),
# named `prefix` + Suite.Test, and gives them the parsed properties.
# Discovery writes the list of tests only once the binary is built, so the
# properties are set by a ctest script that runs after the discovered one.
function(_qxa_discover binary prefix filter)
  get_property(sets TARGET ${binary} PROPERTY QXA_TEST_SETS)
  if(NOT sets)
    set(sets 0)
  endif()
  math(EXPR sets "${sets} + 1")
  set_property(TARGET ${binary} PROPERTY QXA_TEST_SETS ${sets})
  set(list_name "${binary}_TESTS_${sets}")

  set(options DISCOVERY_TIMEOUT 60 TEST_LIST ${list_name})
  if(prefix)
    list(APPEND options TEST_PREFIX ${prefix})
  endif()
  if(filter)
    list(APPEND options TEST_FILTER ${filter})
  endif()
  gtest_discover_tests(${binary} ${options})

  _qxa_test_properties(properties)
  if(properties)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${binary}[qxa${sets}]_properties.cmake")
    file(GENERATE OUTPUT "${script}" CONTENT
      "if(${list_name})\n  set_tests_properties(\${${list_name}} PROPERTIES${properties})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()

function(qxa_add_test name)
  cmake_parse_arguments(TEST "" "TIMEOUT;FILTER"
    "SOURCES;INCLUDES;LIBRARIES;DEFINITIONS;LABELS;ENV;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${TEST_SOURCES})
  target_include_directories(${name} PRIVATE ${TEST_INCLUDES})
  target_link_libraries(${name} PRIVATE ${TEST_LIBRARIES})
  target_compile_definitions(${name} PRIVATE ${TEST_DEFINITIONS})
  _qxa_discover(${name} "" "${TEST_FILTER}")
endfunction()

function(qxa_add_test_subset binary)
  cmake_parse_arguments(TEST "" "PREFIX;FILTER;TIMEOUT" "LABELS;ENV;RESOURCE_LOCK" ${ARGN})
  if(NOT TEST_PREFIX OR NOT TEST_FILTER)
    message(FATAL_ERROR "qxa_add_test_subset(${binary}) needs PREFIX and FILTER")
  endif()
  _qxa_discover(${binary} "${TEST_PREFIX}" "${TEST_FILTER}")
endfunction()

function(qxa_add_command_test name)
  cmake_parse_arguments(TEST "" "TIMEOUT" "COMMAND;LABELS;ENV;RESOURCE_LOCK" ${ARGN})
  add_test(NAME ${name} COMMAND ${TEST_COMMAND})
  _qxa_test_properties(properties)
  if(properties)
    cmake_language(EVAL CODE "set_tests_properties(${name} PROPERTIES${properties})")
  endif()
endfunction()
