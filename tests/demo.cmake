# tools/demo on this build's programs for a few seconds: each document shown once, the
# seconds counted from the first document, the gateway stopped before the rest. A native
# build only: the demo runs the programs as they are.
find_program(VESK_DEMO_PYTHON3 python3)
find_program(VESK_DEMO_MOSQUITTO mosquitto PATHS /usr/sbin /sbin)
find_program(VESK_DEMO_MOSQUITTO_SUB mosquitto_sub)
if(NOT CMAKE_CROSSCOMPILING AND TARGET ble_vesk_sim
   AND VESK_DEMO_PYTHON3 AND VESK_DEMO_MOSQUITTO AND VESK_DEMO_MOSQUITTO_SUB)
  add_test(NAME e2e.Demo
           COMMAND ${VESK_DEMO_PYTHON3} -B ${CMAKE_CURRENT_SOURCE_DIR}/demo_check.py
                   $<TARGET_FILE_DIR:ble_vesk>)
  set_tests_properties(e2e.Demo PROPERTIES LABELS e2e TIMEOUT 180)
endif()
