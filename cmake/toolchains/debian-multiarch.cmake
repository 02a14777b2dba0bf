# Shared part of the cross tool chains: a Debian cross compiler plus the target's -dev
# packages installed through multiarch (tools/install-deps --cross). The including file
# sets VESK_TARGET_TRIPLE, VESK_TARGET_QEMU and VESK_TARGET_DEB_ARCH first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VESK_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VESK_TARGET_TRIPLE}-g++)

# Multiarch keeps the target's libraries and package files in /usr/lib/<triple>, beside
# the build machine's; the library architecture makes find_package look there, and the
# "/" root keeps /usr/include and /usr/lib/<triple> in reach. Only the target's libraries,
# headers and packages are searched; programs (python3, mosquitto) are the build machine's.
set(CMAKE_LIBRARY_ARCHITECTURE ${VESK_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH "/usr/${VESK_TARGET_TRIPLE};/")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the target's .pc files only, so an optional lookup of a library that is
# installed for the build machine alone comes back empty instead of linking the wrong one.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${VESK_TARGET_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# ctest, test discovery and the end-to-end tests run the target's programs through
# qemu-user. No -L: the target's dynamic loader and libraries are installed in the
# build machine's own tree, and pointing qemu at /usr/<triple> mixes two glibc builds.
find_program(VESK_QEMU_PROGRAM ${VESK_TARGET_QEMU})
if(VESK_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VESK_QEMU_PROGRAM})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VESK_TARGET_QEMU})
endif()

# Architecture field of the .deb built by cpack.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VESK_TARGET_DEB_ARCH})
