include(GoogleTest)

# A GoogleTest binary `name` built from SOURCES with INCLUDES, linked to
# LIBRARIES (name GTest::gtest_main there unless a library brings its own
# main). Each of its tests is registered with ctest under its own name
# (Suite.Test), with LABELS (e.g. tsan: also run under ThreadSanitizer;
# slow: plain build only), a TIMEOUT in seconds and ENV, one NAME=value.
function(qxa_add_test name)
  cmake_parse_arguments(TEST "" "TIMEOUT;ENV" "SOURCES;INCLUDES;LIBRARIES;LABELS" ${ARGN})
  add_executable(${name} ${TEST_SOURCES})
  target_include_directories(${name} PRIVATE ${TEST_INCLUDES})
  target_link_libraries(${name} PRIVATE ${TEST_LIBRARIES})
  set(properties "")
  if(TEST_LABELS)
    list(APPEND properties LABELS ${TEST_LABELS})
  endif()
  if(TEST_TIMEOUT)
    list(APPEND properties TIMEOUT ${TEST_TIMEOUT})
  endif()
  if(TEST_ENV)
    list(APPEND properties ENVIRONMENT ${TEST_ENV})
  endif()
  if(properties)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
