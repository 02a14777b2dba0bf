# The whole gateway against a numbered report stream and a private broker
# (bench/gateway_bench drives them): the feed and subscriber, and the bare publisher
# that gives every figure its floor.
foreach(prog bench_feed bare_publisher)
  add_executable(${prog} ${CMAKE_CURRENT_SOURCE_DIR}/${prog}.cpp)
  target_link_libraries(${prog} PRIVATE eclipse-paho-mqtt-c::paho-mqtt3as Threads::Threads)
endforeach()
# Counts heap allocations by the object that asked for them (LD_PRELOAD; the benchmark
# reads its counters while the program runs).
add_library(alloc_count SHARED ${CMAKE_CURRENT_SOURCE_DIR}/alloc_count.c)
target_link_libraries(alloc_count PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(alloc_count PROPERTIES PREFIX "" C_VISIBILITY_PRESET default)
