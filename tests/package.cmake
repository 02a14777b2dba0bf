# What the install rules and the .deb put on a board, checked in scratch directories by
# tests/package_check.sh: the .deb of this build (cpack, then dpkg -x; amd64 natively,
# armhf or arm64 in a cross build, its program run through the emulator) and a plain
# cmake --install to a scratch prefix.
set(VESK_PACKAGE_ARGS --build ${CMAKE_BINARY_DIR} --version ${PROJECT_VERSION}
                      --sample ${CMAKE_SOURCE_DIR}/examples/vesk_ini.cfg)
if(CMAKE_CROSSCOMPILING_EMULATOR)
  string(JOIN " " vesk_emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  list(APPEND VESK_PACKAGE_ARGS --emulator ${vesk_emulator})
endif()
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  list(APPEND VESK_PACKAGE_ARGS --arch ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
endif()
if(TARGET ble_vesk_sim)
  list(APPEND VESK_PACKAGE_ARGS --sim)
endif()
if(BLE_VESK_SANITIZE OR BLE_VESK_TSAN)
  list(APPEND VESK_PACKAGE_ARGS --sanitized)
endif()

set(VESK_PACKAGE_CHECK bash ${CMAKE_CURRENT_SOURCE_DIR}/package_check.sh)
# cpack runs once, in package_cpack; the tests that read its packages require it: the
# .deb's content, lintian, the unit's own checks, and install and purge in a scratch root
# (root only; skipped elsewhere).
set(VESK_PACKAGES ${CMAKE_CURRENT_BINARY_DIR}/package_cpack/out)
add_test(NAME package_cpack
         COMMAND ${VESK_PACKAGE_CHECK} cpack ${VESK_PACKAGE_ARGS} --cpack ${CMAKE_CPACK_COMMAND}
                 --scratch ${CMAKE_CURRENT_BINARY_DIR}/package_cpack)
set_tests_properties(package_cpack PROPERTIES LABELS package TIMEOUT 300
                     FIXTURES_SETUP vesk_packages)
foreach(mode deb lintian unit root)
  add_test(NAME package_${mode}
           COMMAND ${VESK_PACKAGE_CHECK} ${mode} ${VESK_PACKAGE_ARGS} --packages ${VESK_PACKAGES}
                   --scratch ${CMAKE_CURRENT_BINARY_DIR}/package_${mode})
  set_tests_properties(package_${mode} PROPERTIES LABELS package TIMEOUT 300 SKIP_RETURN_CODE 77
                       FIXTURES_REQUIRED vesk_packages)
endforeach()
add_test(NAME package_install
         COMMAND ${VESK_PACKAGE_CHECK} install ${VESK_PACKAGE_ARGS} --cmake ${CMAKE_COMMAND}
                 --scratch ${CMAKE_CURRENT_BINARY_DIR}/package_install)
set_tests_properties(package_install PROPERTIES LABELS package TIMEOUT 300)
# A build without libsystemd makes no package: configured from this source in a scratch
# dir of its own (natively; the refusal is the same in any build).
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME package_nosystemd
           COMMAND ${VESK_PACKAGE_CHECK} nosystemd ${VESK_PACKAGE_ARGS} --cmake ${CMAKE_COMMAND}
                   --source ${CMAKE_SOURCE_DIR} --scratch ${CMAKE_CURRENT_BINARY_DIR}/package_nosystemd)
  set_tests_properties(package_nosystemd PROPERTIES LABELS package TIMEOUT 120)
endif()
