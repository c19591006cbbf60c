# Links of the benchmarks that need more than crv_base.

if(TARGET colour_convert_bench)
  target_link_libraries(colour_convert_bench PRIVATE crv_encode)
  # libyuv (libyuv-dev) is only the yardstick the conversion is timed against.
  find_path(CRV_LIBYUV_INCLUDE_DIR libyuv.h)
  find_library(CRV_LIBYUV_LIBRARY yuv)
  if(CRV_LIBYUV_INCLUDE_DIR AND CRV_LIBYUV_LIBRARY)
    target_include_directories(colour_convert_bench SYSTEM PRIVATE ${CRV_LIBYUV_INCLUDE_DIR})
    target_link_libraries(colour_convert_bench PRIVATE ${CRV_LIBYUV_LIBRARY})
    target_compile_definitions(colour_convert_bench PRIVATE CRV_BENCH_LIBYUV)
  else()
    message(STATUS "colour_convert_bench: libyuv not found, timing our conversion only")
  endif()
endif()
