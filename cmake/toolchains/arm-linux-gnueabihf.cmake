# SPDX-License-Identifier: GPL-2.0-or-later
# Debian's armhf cross build: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR armv7)
set(SYSFORGE_TRIPLE arm-linux-gnueabihf)
set(SYSFORGE_DEBIAN_ARCH armhf)
set(SYSFORGE_MULTIARCH arm-linux-gnueabihf)
set(SYSFORGE_QEMU qemu-arm)
# GCC notes where it passes a record as GCC 7.1 began to: a fact about the
# ABI, with no older code here to meet, and nothing wrong in ours.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
