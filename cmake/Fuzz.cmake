# Fuzz targets: each defines LLVMFuzzerTestOneInput and is linked with tests/fuzz/fuzz_main.cpp,
# a bounded driver (seed inputs, then deterministic mutations) that ctest runs in the sanitizer
# build. The same sources link unchanged against libFuzzer where a compiler provides it.
set(CRV_FUZZ_ITERATIONS 20000 CACHE STRING "Iterations of each fuzz target under ctest")

# crv_add_fuzz(NAME name SOURCES ... LIBS ... [SEEDS dir])
function(crv_add_fuzz)
  cmake_parse_arguments(F "" "NAME;SEEDS" "SOURCES;LIBS" ${ARGN})
  if(NOT CRV_SANITIZE OR WIN32)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_main.cpp)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  set(seeds)
  if(F_SEEDS)
    set(seeds ${F_SEEDS})
  endif()
  add_test(NAME fuzz.${F_NAME}
    COMMAND ${F_NAME} --iterations ${CRV_FUZZ_ITERATIONS} --seed 1 ${seeds})
endfunction()
