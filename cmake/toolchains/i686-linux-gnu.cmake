# SPDX-License-Identifier: GPL-2.0-or-later
# Debian's i386 cross build: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(SYSFORGE_TRIPLE i686-linux-gnu)
set(SYSFORGE_DEBIAN_ARCH i386)
# Debian's folder for i386 libraries is not named for the compiler.
set(SYSFORGE_MULTIARCH i386-linux-gnu)
set(SYSFORGE_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
