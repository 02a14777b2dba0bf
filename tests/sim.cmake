# Tests of the module simulator, driven over its pseudo-terminal by a Python script.
find_program(VESK_PYTHON3 python3)
if(VESK_PYTHON3 AND TARGET ble_vesk_sim)
  string(JOIN " " vesk_sim_emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  foreach(group Conversation Faults Replay Lifecycle)
    add_test(NAME sim.${group}
             COMMAND ${VESK_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/test_sim.py -v ${group})
    set_tests_properties(sim.${group} PROPERTIES
      LABELS sim
      TIMEOUT 180
      ENVIRONMENT "SIM=$<TARGET_FILE:ble_vesk_sim>;VESK_TEST_DATA=${VESK_TEST_DATA};SIM_EMULATOR=${vesk_sim_emulator}")
  endforeach()
endif()
