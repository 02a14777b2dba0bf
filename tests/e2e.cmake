# End-to-end tests: the real ble_vesk against a private mosquitto (or aedes), with the BLE module
# played on a pseudo-terminal by tests/e2e/harness.py. One ctest test per test class, so
# ctest -j runs them side by side; each class has its own broker on its own ports.
find_program(VESK_E2E_PYTHON3 python3)
find_program(VESK_E2E_MOSQUITTO mosquitto PATHS /usr/sbin /sbin)
find_program(VESK_E2E_MOSQUITTO_SUB mosquitto_sub)
find_program(VESK_E2E_OPENSSL openssl)

if(NOT (VESK_E2E_PYTHON3 AND VESK_E2E_MOSQUITTO AND VESK_E2E_MOSQUITTO_SUB))
  message(STATUS "End-to-end tests skipped: python3, mosquitto or mosquitto_sub not found")
else()
  # Under a cross build the gateway runs through the emulator (a list: program, options).
  string(JOIN " " vesk_e2e_emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  set(vesk_e2e_cases
    test_gateway.ConversationAndPayloadTest
    test_gateway.BurstTest
    test_gateway.BrokerRestartTest
    test_gateway.StalledBrokerTest
    test_gateway.RefusingBrokerTest
    test_operations.StatsLineTest
    test_operations.QuietLogTest
    test_operations.OutageTest
    test_operations.StatusTopicTest
    test_operations.DropLineTest
    test_operations.TopicCheckTest
    test_operations.CheckConfigTest
    test_operations.ConnectReasonTest
    test_recovery.RecoveryTest
    test_batch.BatchTest
    test_batch.BatchStopTest
    test_batch.BatchOutageTest
    test_log.SlowReaderTest
    test_log.ClosedStdoutTest
    test_delivery.ConnectionCutsTest
    test_delivery.ConnectionCutsAedesTest
    test_delivery.BrokerKillTest
    test_delivery.BrokerKillAedesTest
    test_delivery.SilentBrokerTest
    test_delivery.SilentBrokerAedesTest
    test_delivery.SilentNameServerTest
    test_delivery.StopMidStreamTest
    test_delivery.StopMidStreamAedesTest
    test_delivery.PacketLimitTest
    test_delivery.NoRetainTest
    test_heartbeat.SilentTaskTest)
  if(VESK_E2E_OPENSSL)
    list(APPEND vesk_e2e_cases test_tls.TlsTest)
  endif()
  # Endurance: long runs against a broker that dies, freezes, or a line full of garbage
  # (ctest -L endurance). A sanitizer build reports memory figures without bounding them.
  set(vesk_endurance_cases
    test_endurance.BrokerRestartsTest
    test_endurance.BrokerRestartsBufferedTest
    test_endurance.FrozenBrokerTest
    test_endurance.GarbageTest
    test_delivery.LongOutageTest)
  set(vesk_e2e_sanitized OFF)
  if(BLE_VESK_SANITIZE OR BLE_VESK_TSAN)
    set(vesk_e2e_sanitized ON)
  endif()
  foreach(case ${vesk_e2e_cases} ${vesk_endurance_cases})
    string(REGEX REPLACE "^test_[a-z]+\\.(.*)Test$" "\\1" name ${case})
    if(case IN_LIST vesk_endurance_cases)
      set(label endurance)
      set(timeout 600)
    else()
      set(label e2e)
      set(timeout 300)
    endif()
    add_test(NAME ${label}.${name}
             COMMAND ${VESK_E2E_PYTHON3} -B -m unittest -v ${case}
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
    # The delivery table streams at the line's full speed and counts every reading: it
    # also carries the label delivery, which the sanitizer and emulator stages leave out
    # (a build several times slower cannot keep the line's pace).
    set(labels ${label})
    if(case MATCHES "^test_delivery\\.")
      list(APPEND labels delivery)
    endif()
    set_tests_properties(${label}.${name} PROPERTIES
      LABELS "${labels}"
      TIMEOUT ${timeout}
      # A class skipped whole (no root, no aedes) shows as skipped, not passed.
      SKIP_REGULAR_EXPRESSION "setUpClass \\([^)]*\\) \\.\\.\\. skipped"
      ENVIRONMENT "VESK_E2E_GATEWAY=$<TARGET_FILE:ble_vesk>;VESK_E2E_EMULATOR=${vesk_e2e_emulator};VESK_E2E_MOSQUITTO=${VESK_E2E_MOSQUITTO};VESK_E2E_SIM=$<TARGET_FILE:ble_vesk_sim>;VESK_E2E_SANITIZED=${vesk_e2e_sanitized}")
  endforeach()
endif()
