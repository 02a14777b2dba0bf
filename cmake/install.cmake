# cmake --install, in two components that cpack makes into two packages:
#   gateway  the gateway, its systemd unit, its environment file (root only) and a sample
#            vesk_ini.cfg in the configuration directory the service runs in, the udev
#            rule for the watchdog, ble_vesk(8), copyright and changelog       -> ble-vesk
#   tools    the module simulator and ble_vesk_sim(1), the benchmarks, the integrators'
#            notes                                                           -> ble-vesk-tools
include(GNUInstallDirs)

# The service's system user; its group owns the watchdog device through the udev rule.
set(VESK_USER ble-vesk)
set(VESK_PKG_DIR ${CMAKE_BINARY_DIR}/packaging)
set(VESK_SRC_PKG ${CMAKE_SOURCE_DIR}/packaging)
set(BLE_VESK_PACKAGE_MAINTAINER "ble_vesk maintainers <ble-vesk@example.org>"
    CACHE STRING "Maintainer field of the .deb and of its changelog")
# Build dirs configured before keep the old default, which lintian refuses.
if(BLE_VESK_PACKAGE_MAINTAINER STREQUAL "ble_vesk maintainers <root@localhost>")
  set(BLE_VESK_PACKAGE_MAINTAINER "ble_vesk maintainers <ble-vesk@example.org>" CACHE STRING
      "Maintainer field of the .deb and of its changelog" FORCE)
endif()
set(VESK_MAINTAINER "${BLE_VESK_PACKAGE_MAINTAINER}")
foreach(f postinst prerm postrm 60-ble-vesk-watchdog.rules changelog)
  configure_file(${VESK_SRC_PKG}/${f} ${VESK_PKG_DIR}/${f} @ONLY)
endforeach()

# The unit is Type=notify with WatchdogSec: a gateway built without libsystemd would never
# report ready and be killed at the start timeout. Such a build (a developer's machine
# without libsystemd-dev, or BLE_VESK_SYSTEMD=OFF) builds and tests, but neither installs
# the service nor makes a package.
if(NOT LIBSYSTEMD_FOUND)
  install(CODE "message(FATAL_ERROR \"ble_vesk was built without libsystemd, and its unit \"
  \"needs it (Type=notify, WatchdogSec): install libsystemd-dev (tools/install-deps; \"
  \"tools/install-deps --cross for the ARM builds) and configure this build dir again\")"
          COMPONENT gateway)
endif()
install(TARGETS ble_vesk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gateway)
if(TARGET ble_vesk_sim)
  install(TARGETS ble_vesk_sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

# The unit names the final paths of the program and of its configuration, known only when
# the install runs (--prefix, or /usr inside cpack's .deb), so a script writes it then.
install(CODE "set(VESK_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(VESK_INSTALL_SAMPLE \"${CMAKE_SOURCE_DIR}/examples/vesk_ini.cfg\")
set(VESK_INSTALL_WORK_DIR \"${VESK_PKG_DIR}\")
set(VESK_USER \"${VESK_USER}\")" COMPONENT gateway)
install(SCRIPT ${VESK_SRC_PKG}/install-service.cmake COMPONENT gateway)
install(FILES ${VESK_PKG_DIR}/60-ble-vesk-watchdog.rules DESTINATION lib/udev/rules.d
        COMPONENT gateway)
install(FILES ${VESK_SRC_PKG}/ble-vesk.lintian-overrides DESTINATION share/lintian/overrides
        RENAME ble-vesk COMPONENT gateway)

# Debian's copyright and changelog (gzip -9n, as Debian ships it) in each package's doc dir.
set(VESK_CHANGELOG_GZ ${VESK_PKG_DIR}/changelog.gz)
add_custom_command(OUTPUT ${VESK_CHANGELOG_GZ}
                   COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" _ ${VESK_PKG_DIR}/changelog
                           ${VESK_CHANGELOG_GZ}
                   DEPENDS ${VESK_PKG_DIR}/changelog VERBATIM)
set(VESK_DOC_OUTPUTS ${VESK_CHANGELOG_GZ})
foreach(comp_pkg "gateway;ble-vesk" "tools;ble-vesk-tools")
  list(GET comp_pkg 0 comp)
  list(GET comp_pkg 1 pkg)
  install(FILES ${VESK_SRC_PKG}/copyright ${VESK_CHANGELOG_GZ}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${comp})
endforeach()
install(FILES ${VESK_SRC_PKG}/integrators.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ble-vesk-tools COMPONENT tools)

# Manual pages from each program's --help (help2man), with the sections --help lacks in
# packaging/<program>.h2m. A cross build runs the program through its emulator.
find_program(VESK_HELP2MAN help2man)
function(vesk_man_page target section comp)
  if(NOT TARGET ${target})
    return()
  endif()
  if(NOT VESK_HELP2MAN)
    message(WARNING "help2man not found: no manual page for ${target} (tools/install-deps)")
    return()
  endif()
  set(page ${VESK_PKG_DIR}/${target}.${section}.gz)
  set(runner ${VESK_PKG_DIR}/h2m/${target})
  string(JOIN " " emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  file(WRITE ${runner}.in "#!/bin/sh\nexec ${emulator} \"$<TARGET_FILE:${target}>\" \"$@\"\n")
  file(GENERATE OUTPUT ${runner} INPUT ${runner}.in
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${VESK_HELP2MAN} --no-info --section=${section}
            --version-string=${PROJECT_VERSION} --include=${VESK_SRC_PKG}/${target}.h2m
            --output=${VESK_PKG_DIR}/${target}.${section} ${runner}
    COMMAND gzip -9nf ${VESK_PKG_DIR}/${target}.${section}
    DEPENDS ${target} ${VESK_SRC_PKG}/${target}.h2m
    COMMENT "Writing the manual page ${target}(${section})" VERBATIM)
  set_property(GLOBAL APPEND PROPERTY VESK_DOC_OUTPUTS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${comp})
endfunction()
vesk_man_page(ble_vesk 8 gateway)
vesk_man_page(ble_vesk_sim 1 tools)
get_property(vesk_pages GLOBAL PROPERTY VESK_DOC_OUTPUTS)
add_custom_target(vesk_package_docs ALL DEPENDS ${VESK_DOC_OUTPUTS} ${vesk_pages})

# The benchmarks, when the build has them: the programs, and the two drivers with the test
# harness they import, laid out as they expect a tree: bench/, tests/e2e/, and build/ with
# the programs, build/ble_vesk being the installed gateway.
if(TARGET bench_feed)
  set(vesk_bench_dir lib/ble-vesk)
  foreach(prog bench_feed bare_publisher bench_rx)
    if(TARGET ${prog})
      install(TARGETS ${prog} RUNTIME DESTINATION ${vesk_bench_dir}/build/bench COMPONENT tools)
    endif()
  endforeach()
  install(PROGRAMS ${CMAKE_SOURCE_DIR}/bench/gateway_bench ${CMAKE_SOURCE_DIR}/bench/outbox_bench
          DESTINATION ${vesk_bench_dir}/bench COMPONENT tools)
  install(FILES ${CMAKE_SOURCE_DIR}/tests/e2e/harness.py ${CMAKE_SOURCE_DIR}/tests/e2e/test_operations.py
          DESTINATION ${vesk_bench_dir}/tests/e2e COMPONENT tools)
  install(CODE "file(CREATE_LINK ../../../${CMAKE_INSTALL_BINDIR}/ble_vesk
     \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${vesk_bench_dir}/build/ble_vesk\" SYMBOLIC)" COMPONENT tools)
endif()

# Everything the packages hold, for a build that makes packages without the tests
# (tools/cross-test ARCH --packages).
add_custom_target(vesk_package_contents)
foreach(target ble_vesk ble_vesk_sim vesk_package_docs bench_feed bare_publisher bench_rx)
  if(TARGET ${target})
    add_dependencies(vesk_package_contents ${target})
  endif()
endforeach()
