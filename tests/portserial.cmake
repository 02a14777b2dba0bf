# The serial port test needs the build default of the device path to know which
# device the port falls back to.
target_compile_definitions(test_portserial PRIVATE
                           SERIAL_DEVICE_DEFAULT="${BLE_VESK_SERIAL_DEVICE}")
