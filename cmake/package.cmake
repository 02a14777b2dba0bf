# cpack in a build directory writes ble-vesk_<version>_<arch>.deb with the install rules of
# cmake/install.cmake: amd64 natively; armhf or arm64 with a cross tool chain, which sets
# the architecture (cmake/toolchains/). Debian package names take no "_", hence ble-vesk.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ble-vesk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gateway from a BLE industrial sensor node to an MQTT broker")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(BLE_VESK_PACKAGE_MAINTAINER "ble_vesk maintainers <root@localhost>"
    CACHE STRING "Maintainer field of the .deb")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BLE_VESK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "ble_vesk drives a BLE central module on a serial line, connects to one sensor node,
decodes its motion and environment reports and publishes each as JSON over MQTT
(TCP or TLS). It runs as the systemd service ble_vesk, configured in /etc/ble_vesk.")

# What the program and the simulator link (minimum versions as dpkg-shlibdeps reports them
# on Debian 12); the Paho TLS client needs libssl3 at run time.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libstdc++6 (>= 11), libgcc-s1 (>= 3.0), libpaho-mqtt1.3 (>= 1.3.0), libcjson1 (>= 1.7.5), libssl3")

# The site edits both configuration files: dpkg keeps the edits over an upgrade.
set(VESK_CONFFILES ${CMAKE_BINARY_DIR}/packaging/conffiles)
file(WRITE ${VESK_CONFFILES} "/etc/ble_vesk/vesk_ini.cfg\n/etc/ble_vesk/ble_vesk.env\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VESK_CONFFILES} ${CMAKE_SOURCE_DIR}/packaging/postinst
                                      ${CMAKE_SOURCE_DIR}/packaging/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
