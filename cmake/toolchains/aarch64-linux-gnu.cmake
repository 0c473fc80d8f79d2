# SPDX-License-Identifier: GPL-2.0-or-later
# Debian's arm64 cross build: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(SYSFORGE_TRIPLE aarch64-linux-gnu)
set(SYSFORGE_DEBIAN_ARCH arm64)
set(SYSFORGE_MULTIARCH aarch64-linux-gnu)
set(SYSFORGE_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
