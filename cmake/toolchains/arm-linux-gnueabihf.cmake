# Cross build for 32-bit ARM boards (Debian armhf), tested under qemu-arm:
#   tools/install-deps --cross
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VESK_TARGET_TRIPLE arm-linux-gnueabihf)
set(VESK_TARGET_QEMU qemu-arm)
set(VESK_TARGET_DEB_ARCH armhf)
# GCC notes every std::vector iterator passed by value that the GCC 7.1 ABI fix changed;
# nothing here links code built by an older GCC, so the notes only bury real warnings.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
