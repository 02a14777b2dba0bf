# The watchdog from end to end: the real program against a FUSE stand-in for the
# watchdog device (tests/wdt_fuse.c), driven by tests/e2e_watchdog.py.
#
# The stand-in is built only for the build machine itself: qemu-user does not translate
# the watchdog ioctls, so a cross build keeps the test and has it skip with that reason.
find_package(Python3 COMPONENTS Interpreter QUIET)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND AND NOT CMAKE_CROSSCOMPILING)
  pkg_check_modules(FUSE3 QUIET IMPORTED_TARGET fuse3)
endif()

set(VESK_WDT_SKIP "")
if(CMAKE_CROSSCOMPILING)
  set(VESK_WDT_SKIP "cross build: qemu-user does not translate the watchdog ioctls")
elseif(NOT FUSE3_FOUND)
  set(VESK_WDT_SKIP "pkg-config found no fuse3 at configure time (install libfuse3-dev fuse3)")
endif()

# One ctest test per independent case of the script (its --case names), so that they run
# side by side: each waits on the gateway's 10 s feed, not on a processor.
set(VESK_WDT_CASES no_device_sigint no_device_sigterm device_sigint device_sigterm
                   disarm_refused silent_task)
if(NOT Python3_Interpreter_FOUND)
  message(STATUS "e2e_watchdog: no python3 found, test not added")
elseif(VESK_WDT_SKIP)
  add_test(NAME e2e_watchdog
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e_watchdog.py
                   --skip-reason "${VESK_WDT_SKIP}")
  set_tests_properties(e2e_watchdog PROPERTIES LABELS e2e SKIP_RETURN_CODE 77)
else()
  add_executable(wdt_fuse ${CMAKE_CURRENT_SOURCE_DIR}/wdt_fuse.c)
  target_link_libraries(wdt_fuse PRIVATE PkgConfig::FUSE3)
  # The stand-in is a FUSE file, and the gateway takes only a character device as its
  # watchdog: a library preloaded into the program shows the file as one.
  add_library(chardev_shim MODULE ${CMAKE_CURRENT_SOURCE_DIR}/chardev_shim.c)
  vesk_test_shim(chardev_shim)
  # Building the stand-in builds the program it is tested with.
  add_dependencies(wdt_fuse ble_vesk)
  foreach(case IN LISTS VESK_WDT_CASES)
    add_test(NAME e2e_watchdog.${case}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/e2e_watchdog.py
                     --program $<TARGET_FILE:ble_vesk> --fake $<TARGET_FILE:wdt_fuse>
                     --shim $<TARGET_FILE:chardev_shim> --case ${case})
    set_tests_properties(e2e_watchdog.${case} PROPERTIES
                         LABELS e2e SKIP_RETURN_CODE 77 TIMEOUT 120)
  endforeach()
endif()
