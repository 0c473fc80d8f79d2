# SPDX-License-Identifier: GPL-2.0-or-later
# Shared part of the toolchain files: Debian's cross compilers (g++-TRIPLE),
# the target's libraries from its libc6-dev-ARCH-cross package under
# /usr/TRIPLE, its libblkid unpacked by scripts/cross-sysroot under
# build-sysroot/ARCH, and qemu-user to run what the build and the tests run.
# The including file sets SYSFORGE_TRIPLE, SYSFORGE_DEBIAN_ARCH,
# SYSFORGE_MULTIARCH (the target's folder in lib/), SYSFORGE_QEMU and
# CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${SYSFORGE_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SYSFORGE_TRIPLE}-g++)

# The compilers already search /usr/TRIPLE; CMake's own look-ups stay there
# and in the unpacked libraries.
set(SYSFORGE_TARGET_ROOT /usr/${SYSFORGE_TRIPLE})
get_filename_component(SYSFORGE_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../../build-sysroot/${SYSFORGE_DEBIAN_ARCH} ABSOLUTE)
set(SYSFORGE_SYSROOT_LIB ${SYSFORGE_SYSROOT}/usr/lib/${SYSFORGE_MULTIARCH})
if(NOT EXISTS ${SYSFORGE_SYSROOT_LIB}/pkgconfig/blkid.pc)
    message(FATAL_ERROR "${SYSFORGE_DEBIAN_ARCH}'s libblkid is missing from ${SYSFORGE_SYSROOT}: "
                        "scripts/install-deps cross (make cross-deps) unpacks it")
endif()
set(CMAKE_FIND_ROOT_PATH ${SYSFORGE_TARGET_ROOT} ${SYSFORGE_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config would otherwise offer the build machine's libraries; the unpacked
# .pc files name /usr, which the sysroot prefix moves to where they lie.
set(ENV{PKG_CONFIG_LIBDIR} ${SYSFORGE_SYSROOT_LIB}/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${SYSFORGE_SYSROOT})

find_program(SYSFORGE_QEMU_PATH ${SYSFORGE_QEMU} NO_CMAKE_FIND_ROOT_PATH)
if(NOT SYSFORGE_QEMU_PATH)
    message(FATAL_ERROR "${SYSFORGE_QEMU} not found: install Debian's qemu-user")
endif()
# The target's loader would otherwise also read the build machine's library
# cache, which can name a same-processor libc of another build (libc6-i386's
# /lib32 for i686): that mix hangs at the first fork.
# The unpacked libblkid holds no libc, so it comes after and mixes in none.
set(CMAKE_CROSSCOMPILING_EMULATOR ${SYSFORGE_QEMU_PATH} -L ${SYSFORGE_TARGET_ROOT}
    -E LD_LIBRARY_PATH=${SYSFORGE_TARGET_ROOT}/lib:${SYSFORGE_SYSROOT_LIB})
