# SPDX-License-Identifier: GPL-2.0-or-later
# Shared part of the toolchain files: Debian's cross compilers (g++-TRIPLE),
# the target's libraries from its libc6-dev-ARCH-cross package under
# /usr/TRIPLE, and qemu-user to run what the build and the tests run.
# The including file sets SYSFORGE_TRIPLE, SYSFORGE_QEMU and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${SYSFORGE_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SYSFORGE_TRIPLE}-g++)

# The compilers already search /usr/TRIPLE; CMake's own look-ups stay there too.
set(SYSFORGE_TARGET_ROOT /usr/${SYSFORGE_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${SYSFORGE_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config would otherwise offer the build machine's libraries.
set(ENV{PKG_CONFIG_LIBDIR} ${SYSFORGE_TARGET_ROOT}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(SYSFORGE_QEMU_PATH ${SYSFORGE_QEMU} NO_CMAKE_FIND_ROOT_PATH)
if(NOT SYSFORGE_QEMU_PATH)
    message(FATAL_ERROR "${SYSFORGE_QEMU} not found: install Debian's qemu-user")
endif()
# The target's loader would otherwise also read the build machine's library
# cache, which can name a same-processor libc of another build (libc6-i386's
# /lib32 for i686): that mix hangs at the first fork.
set(CMAKE_CROSSCOMPILING_EMULATOR ${SYSFORGE_QEMU_PATH} -L ${SYSFORGE_TARGET_ROOT}
    -E LD_LIBRARY_PATH=${SYSFORGE_TARGET_ROOT}/lib)
