# The H.264 encode benchmark runs the encoders of lib/encode.
if(TARGET h264_encode_bench)
  target_link_libraries(h264_encode_bench PRIVATE crv_encode)
endif()
