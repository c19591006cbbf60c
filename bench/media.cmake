# The media pipeline benchmark drives the agent's worker and reads the latency stamp back with an
# independent decoder (libavcodec).
if(TARGET media_pipeline_bench)
  pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavcodec libavutil)
  target_link_libraries(media_pipeline_bench PRIVATE crv_agent_core PkgConfig::LIBAV)
endif()
