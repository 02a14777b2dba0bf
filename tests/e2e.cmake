# End-to-end tests: the real ble_vesk against a private mosquitto (or aedes), with the BLE module
# played on a pseudo-terminal by tests/e2e/harness.py. One ctest test per test class, so
# ctest -j runs them side by side; each class has its own broker on its own ports.
find_program(VESK_E2E_PYTHON3 python3)
find_program(VESK_E2E_MOSQUITTO mosquitto PATHS /usr/sbin /sbin)
find_program(VESK_E2E_MOSQUITTO_SUB mosquitto_sub)

if(NOT (VESK_E2E_PYTHON3 AND VESK_E2E_MOSQUITTO AND VESK_E2E_MOSQUITTO_SUB))
  message(STATUS "End-to-end tests skipped: python3, mosquitto or mosquitto_sub not found")
else()
  # Under a cross build the gateway runs through the emulator (a list: program, options).
  string(JOIN " " vesk_e2e_emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  # Every class of tests/e2e/test_*.py whose name ends in "Test" is a test of its own,
  # found when CMake runs: e2e/list_cases.py says how a class asks for the endurance label
  # (runs of minutes, ctest -L endurance), for a program it needs (TlsTest: openssl) or
  # for more than one of ctest's -j slots (a stream at the line's full speed). A
  # new or changed test file makes the next build configure again, so a new class runs
  # without being listed anywhere.
  file(GLOB vesk_e2e_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_*.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${vesk_e2e_files} ${CMAKE_CURRENT_SOURCE_DIR}/e2e/list_cases.py)
  execute_process(
    COMMAND ${VESK_E2E_PYTHON3} -B ${CMAKE_CURRENT_SOURCE_DIR}/e2e/list_cases.py ${vesk_e2e_files}
    OUTPUT_VARIABLE vesk_e2e_listed
    ERROR_VARIABLE vesk_e2e_list_error
    RESULT_VARIABLE vesk_e2e_list_rc)
  if(NOT vesk_e2e_list_rc EQUAL 0)
    message(FATAL_ERROR "tests/e2e/list_cases.py failed: ${vesk_e2e_list_error}")
  endif()
  string(REPLACE "\n" ";" vesk_e2e_lines "${vesk_e2e_listed}")
  # A sanitizer build reports memory figures without bounding them.
  # Whether the gateway tells a service manager it is ready and alive (libsystemd).
  set(vesk_e2e_notify OFF)
  if(LIBSYSTEMD_FOUND)
    set(vesk_e2e_notify ON)
  endif()
  # A wall clock shifted for the gateway alone, for the rows of a board whose clock was
  # never set (test_clock.py).
  add_library(wall_clock_shim MODULE ${CMAKE_CURRENT_SOURCE_DIR}/wall_clock_shim.c)
  vesk_test_shim(wall_clock_shim)
  set(vesk_e2e_sanitized OFF)
  if(BLE_VESK_SANITIZE OR BLE_VESK_TSAN)
    set(vesk_e2e_sanitized ON)
  endif()
  foreach(line IN LISTS vesk_e2e_lines)
    if(line STREQUAL "")
      continue()
    endif()
    # module.Class|label|programs|processors: "|" is in no name, and ";" would split the line.
    string(REPLACE "|" ";" fields "${line}")
    list(GET fields 0 case)
    list(GET fields 1 label)
    list(GET fields 2 requires)
    list(GET fields 3 processors)
    set(missing "")
    separate_arguments(requires UNIX_COMMAND "${requires}")
    foreach(program IN LISTS requires)
      string(TOUPPER "VESK_E2E_${program}" var)
      find_program(${var} ${program})
      if(NOT ${var})
        list(APPEND missing ${program})
      endif()
    endforeach()
    if(missing)
      message(STATUS "End-to-end test ${case} skipped: ${missing} not found")
      continue()
    endif()
    string(REGEX REPLACE "^test_[a-z0-9]+\\.(.*)Test$" "\\1" name ${case})
    if(label STREQUAL "endurance")
      set(timeout 600)
    else()
      set(timeout 300)
    endif()
    add_test(NAME ${label}.${name}
             COMMAND ${VESK_E2E_PYTHON3} -B run_case.py ${case}
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
    # The delivery table streams at the line's full speed and counts every reading: it
    # also carries the label delivery, which the sanitizer and emulator stages leave out
    # (a build several times slower cannot keep the line's pace).
    set(labels ${label})
    if(case MATCHES "^test_(delivery|spool)\\.")
      list(APPEND labels delivery)
    endif()
    set_tests_properties(${label}.${name} PROPERTIES
      LABELS "${labels}"
      TIMEOUT ${timeout}
      PROCESSORS ${processors}
      # A class with a skipped test (no root, no aedes, no libsystemd, an emulator)
      # shows as skipped, not passed: e2e/run_case.py exits 77 then.
      SKIP_RETURN_CODE 77
      ENVIRONMENT "VESK_E2E_GATEWAY=$<TARGET_FILE:ble_vesk>;VESK_E2E_EMULATOR=${vesk_e2e_emulator};VESK_E2E_MOSQUITTO=${VESK_E2E_MOSQUITTO};VESK_E2E_SIM=$<TARGET_FILE:ble_vesk_sim>;VESK_E2E_SANITIZED=${vesk_e2e_sanitized};VESK_E2E_NOTIFY=${vesk_e2e_notify};VESK_E2E_CLOCK_SHIM=$<TARGET_FILE:wall_clock_shim>")
  endforeach()
endif()
