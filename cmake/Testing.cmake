# Unit tests: GoogleTest, one executable per library, tests discovered when ctest runs
# (so that the Windows binaries are listed under Wine at test time, not at build time).
if(NOT CRV_BUILD_TESTS)
  function(crv_add_test)
  endfunction()
  return()
endif()

enable_testing()
include(GoogleTest)

if(WIN32)
  # Debian ships GoogleTest as source; build it with the cross compiler.
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(CRV_GTEST_MAIN GTest::gtest_main)
  set(CRV_GMOCK GTest::gmock)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest_main ALIAS gtest_main)
    add_library(GTest::gmock ALIAS gmock)
  endif()
else()
  find_package(GTest REQUIRED)
  set(CRV_GTEST_MAIN GTest::gtest_main)
  set(CRV_GMOCK GTest::gmock)
endif()

# crv_add_test(NAME name SOURCES ... LIBS ... [RESOURCE_LOCK lock])
# RESOURCE_LOCK: tests that share something of the whole desktop (the clipboard, the pointer, the
# shell's window and single-instance guard) never run at the same time as others holding the
# same lock.
function(crv_add_test)
  cmake_parse_arguments(T "" "NAME;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT T_SOURCES)
    # A folder whose glob found no *_test.cpp yet has no test executable.
    message(STATUS "${T_NAME}: no test sources")
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ${CRV_GMOCK} ${CRV_GTEST_MAIN})
  set(lock)
  if(T_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "CRV_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${lock})
endfunction()
