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

set(VESK_PACKAGE_CHECK bash ${CMAKE_CURRENT_SOURCE_DIR}/package_check.sh)
add_test(NAME package_deb
         COMMAND ${VESK_PACKAGE_CHECK} deb ${VESK_PACKAGE_ARGS} --cpack ${CMAKE_CPACK_COMMAND}
                 --scratch ${CMAKE_CURRENT_BINARY_DIR}/package_deb)
add_test(NAME package_install
         COMMAND ${VESK_PACKAGE_CHECK} install ${VESK_PACKAGE_ARGS} --cmake ${CMAKE_COMMAND}
                 --scratch ${CMAKE_CURRENT_BINARY_DIR}/package_install)
set_tests_properties(package_deb package_install PROPERTIES LABELS package TIMEOUT 300)

# Lintian, the unit's own checks, and install and purge in a scratch root (root only;
# skipped elsewhere).
foreach(mode lintian unit root)
  add_test(NAME package_${mode}
           COMMAND ${VESK_PACKAGE_CHECK} ${mode} ${VESK_PACKAGE_ARGS} --cpack ${CMAKE_CPACK_COMMAND}
                   --scratch ${CMAKE_CURRENT_BINARY_DIR}/package_${mode})
  set_tests_properties(package_${mode} PROPERTIES LABELS package TIMEOUT 300 SKIP_RETURN_CODE 77)
endforeach()
# Every cpack run stages the package in the same place of this build dir (_CPack_Packages
# and the unit written for its prefix): under ctest -j they take turns.
set_tests_properties(package_deb package_lintian package_unit package_root PROPERTIES
                     RESOURCE_LOCK vesk_cpack)
