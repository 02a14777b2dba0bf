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
# The counters' split checked against callers of known count (quick; no broker).
add_executable(alloc_count_probe ${CMAKE_CURRENT_SOURCE_DIR}/alloc_count_probe.cpp)
target_link_libraries(alloc_count_probe PRIVATE cjson eclipse-paho-mqtt-c::paho-mqtt3as)
if(BLE_VESK_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME bench.alloc_count
           COMMAND env VESK_ALLOC_COUNT=${CMAKE_CURRENT_BINARY_DIR}/alloc_count_probe.count
                   LD_PRELOAD=$<TARGET_FILE:alloc_count> $<TARGET_FILE:alloc_count_probe>)
  set_tests_properties(bench.alloc_count PROPERTIES LABELS unit TIMEOUT 30)
endif()
