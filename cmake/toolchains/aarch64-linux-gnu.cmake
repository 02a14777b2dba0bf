# Cross build for 64-bit ARM boards (Debian arm64), tested under qemu-aarch64:
#   tools/install-deps --cross
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VESK_TARGET_TRIPLE aarch64-linux-gnu)
set(VESK_TARGET_QEMU qemu-aarch64)
set(VESK_TARGET_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
