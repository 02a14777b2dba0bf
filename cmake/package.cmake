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
# What the program links (minimum versions as dpkg-shlibdeps reports them on Debian 12);
# the Paho TLS client needs libssl3 at run time; adduser makes the system user.
set(CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libstdc++6 (>= 11), libgcc-s1 (>= 3.0), libpaho-mqtt1.3 (>= 1.3.0), libcjson1 (>= 1.7.5), libssl3, adduser")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ble-vesk-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "module simulator and benchmarks for the ble_vesk gateway
ble_vesk_sim plays the BLE module and a sensor node on a pseudo-terminal,
with the faults the gateway recovers from; the benchmarks measure the
gateway against a private broker; the notes tell integrators how to check
a board's configuration. Not needed on a production board.")
set(vesk_tools_depends "ble-vesk (= ${PROJECT_VERSION}), libc6 (>= 2.34), libstdc++6 (>= 11), libgcc-s1 (>= 3.0)")
if(TARGET bench_feed)
  string(APPEND vesk_tools_depends ", libpaho-mqtt1.3 (>= 1.3.0), python3, mosquitto")
endif()
if(TARGET bench_rx)
  string(APPEND vesk_tools_depends ", libbenchmark1debian (>= 1.7), libcjson1 (>= 1.7.5)")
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
