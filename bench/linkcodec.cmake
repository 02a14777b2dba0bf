# Receive path from a serial read to the posted reading: framing, dispatch, validation,
# decoding and the post into the publish FIFO.
add_executable(bench_rx ${CMAKE_CURRENT_SOURCE_DIR}/bench_rx.cpp)
target_link_libraries(bench_rx PRIVATE vesk_core benchmark::benchmark)
