# The whole gateway against a numbered report stream and a private broker
# (bench/gateway_bench drives them): the feed and subscriber, and the bare publisher
# that gives every figure its floor.
foreach(prog bench_feed bare_publisher)
  add_executable(${prog} ${CMAKE_CURRENT_SOURCE_DIR}/${prog}.cpp)
  target_link_libraries(${prog} PRIVATE eclipse-paho-mqtt-c::paho-mqtt3as Threads::Threads)
endforeach()
