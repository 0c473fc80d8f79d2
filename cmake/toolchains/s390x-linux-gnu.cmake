# SPDX-License-Identifier: GPL-2.0-or-later
# Debian's s390x cross build: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/s390x-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(SYSFORGE_TRIPLE s390x-linux-gnu)
set(SYSFORGE_DEBIAN_ARCH s390x)
set(SYSFORGE_MULTIARCH s390x-linux-gnu)
set(SYSFORGE_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
