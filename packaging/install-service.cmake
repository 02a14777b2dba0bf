# Install-time half of cmake/install.cmake (component gateway), run with the final
# CMAKE_INSTALL_PREFIX.
#   <prefix>/lib/systemd/system/ble_vesk.service
#   <conf>/vesk_ini.cfg   sample sensor configuration, the service's working directory
#   <conf>/ble_vesk.env   BLE_VESK_* settings and credentials, mode 0600
# <conf> is /etc/ble_vesk for the system prefixes / and /usr (the .deb), as GNUInstallDirs
# places their configuration, and <prefix>/etc/ble_vesk for any other prefix.
# The two configuration files are edited on the board: an install over an existing one
# keeps it, so a reinstall never discards the site's settings or credentials.
string(REGEX REPLACE "/+$" "" vesk_prefix "${CMAKE_INSTALL_PREFIX}")
if(vesk_prefix STREQUAL "" OR vesk_prefix STREQUAL "/usr")
  set(VESK_CONF_DIR /etc/ble_vesk)
else()
  set(VESK_CONF_DIR ${vesk_prefix}/etc/ble_vesk)
endif()
if(IS_ABSOLUTE "${VESK_INSTALL_BINDIR}")
  set(VESK_BIN_DIR ${VESK_INSTALL_BINDIR})
else()
  set(VESK_BIN_DIR ${vesk_prefix}/${VESK_INSTALL_BINDIR})
endif()

# One written unit per prefix: a package build and a plain install may run side by side.
string(MD5 vesk_tag "${VESK_CONF_DIR}|${VESK_BIN_DIR}")
set(vesk_unit ${VESK_INSTALL_WORK_DIR}/ble_vesk.service.${vesk_tag})
configure_file(${CMAKE_CURRENT_LIST_DIR}/ble_vesk.service.in ${vesk_unit} @ONLY)
file(INSTALL ${vesk_unit} DESTINATION ${vesk_prefix}/lib/systemd/system
     RENAME ble_vesk.service)

function(vesk_install_conf src name)
  if(EXISTS "$ENV{DESTDIR}${VESK_CONF_DIR}/${name}")
    message(STATUS "Kept: $ENV{DESTDIR}${VESK_CONF_DIR}/${name} (already there)")
    return()
  endif()
  file(INSTALL ${src} DESTINATION ${VESK_CONF_DIR} RENAME ${name} ${ARGN})
endfunction()

vesk_install_conf(${VESK_INSTALL_SAMPLE} vesk_ini.cfg)
vesk_install_conf(${CMAKE_CURRENT_LIST_DIR}/ble_vesk.env ble_vesk.env
                  FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
