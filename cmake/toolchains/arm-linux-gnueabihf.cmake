# SPDX-License-Identifier: GPL-2.0-or-later
# Debian's armhf cross build: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR armv7)
set(SYSFORGE_TRIPLE arm-linux-gnueabihf)
set(SYSFORGE_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
