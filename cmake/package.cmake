# cpack in a build directory writes, for the architecture of the build (amd64 natively;
# armhf or arm64 with a cross tool chain, which sets it in cmake/toolchains/):
#   ble-vesk_<version>_<arch>.deb              the gateway and its service (component gateway)
#   ble-vesk-tools_<version>_<arch>.deb        simulator, benchmarks, notes (component tools)
#   ble-vesk[-tools]-dbgsym_<version>_<arch>.ddeb  the debug symbols stripped from their programs
# Debian package names take no "_", hence ble-vesk.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ble-vesk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL gateway tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Programs stripped in the packages, their symbols in -dbgsym packages by build id.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/dbgsym-fix.cmake)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BLE_VESK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_CONTACT "${BLE_VESK_PACKAGE_MAINTAINER}")

set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME ble-vesk)
set(CPACK_COMPONENT_GATEWAY_DESCRIPTION
    "gateway from a BLE industrial sensor node to an MQTT broker
ble_vesk drives a BLE central module on a serial line, connects to one
sensor node, decodes its motion and environment reports and publishes
each as JSON over MQTT (TCP or TLS). It runs as the systemd service
ble_vesk, as the system user ble-vesk, configured in /etc/ble_vesk.")
# Depends on the libraries each package's programs link, with the minimum versions their
# packages declare, as dpkg-shlibdeps reads them from the programs (libsystemd0,
# libpaho-mqtt1.3, which brings libssl3, ...); besides those, what the package uses
# otherwise. In a cross build it finds the target's libraries, installed through multiarch
# by tools/install-deps --cross: the target's libc6 lists /usr/lib/<triple> in
# /etc/ld.so.conf.d, and dpkg-shlibdeps takes only libraries of the program's own format.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser makes the system user.
set(CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS "adduser")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ble-vesk-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "module simulator and benchmarks for the ble_vesk gateway
ble_vesk_sim plays the BLE module and a sensor node on a pseudo-terminal,
with the faults the gateway recovers from; the benchmarks measure the
gateway against a private broker; the notes tell integrators how to check
a board's configuration. Not needed on a production board.")
# The benchmark drivers are Python and start a private broker: mosquitto only suggested,
# so that the tools on a board add no broker to it.
set(vesk_tools_depends "ble-vesk (= ${PROJECT_VERSION})")
if(TARGET bench_feed)
  string(APPEND vesk_tools_depends ", python3")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "mosquitto")
endif()
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${vesk_tools_depends}")

# The site edits both configuration files: dpkg keeps the edits over an upgrade.
set(VESK_CONFFILES ${CMAKE_BINARY_DIR}/packaging/conffiles)
file(WRITE ${VESK_CONFFILES} "/etc/ble_vesk/vesk_ini.cfg\n/etc/ble_vesk/ble_vesk.env\n")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA
    ${VESK_CONFFILES} ${CMAKE_BINARY_DIR}/packaging/postinst ${CMAKE_BINARY_DIR}/packaging/prerm
    ${CMAKE_BINARY_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
