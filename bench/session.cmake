# The sending side of the browser latency and soak benchmarks (browser_latency_bench.js): a peer
# session whose video comes from the agent's media pipeline.
if(TARGET crv_agent_core)
  add_executable(bench-session-sender ${CMAKE_CURRENT_SOURCE_DIR}/session_sender.cpp)
  target_link_libraries(bench-session-sender PRIVATE crv_agent_core)
endif()
