# cmake --install: the gateway and the module simulator in bin, and the service around them:
# a systemd unit, its environment file (root only) and a sample vesk_ini.cfg, both in the
# configuration directory that the service runs in.
include(GNUInstallDirs)

install(TARGETS ble_vesk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET ble_vesk_sim)
  install(TARGETS ble_vesk_sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The unit names the final paths of the program and of its configuration, known only when
# the install runs (--prefix, or /usr inside cpack's .deb), so a script writes it then.
install(CODE "set(VESK_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(VESK_INSTALL_SAMPLE \"${CMAKE_SOURCE_DIR}/examples/vesk_ini.cfg\")
set(VESK_INSTALL_WORK_DIR \"${CMAKE_BINARY_DIR}/packaging\")")
install(SCRIPT ${CMAKE_SOURCE_DIR}/packaging/install-service.cmake)
