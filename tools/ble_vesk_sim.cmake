# The BLE module simulator: plays the module and one sensor node on a pseudo-terminal.
# Written from the wire protocol alone; it shares no code with the gateway. One file a
# part under tools/sim/: options, line, module, main.
add_executable(ble_vesk_sim
  ${CMAKE_CURRENT_LIST_DIR}/sim/options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim/line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim/module.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim/main.cpp)
set_target_properties(ble_vesk_sim PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON)
