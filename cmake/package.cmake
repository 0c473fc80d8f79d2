# SPDX-License-Identifier: GPL-2.0-or-later
# The Debian package: make package (cpack -G DEB) from the default build.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sysforge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the sysforge developers")
set(SYSFORGE_MAINTAINER "sysforge developers <sysforge@invalid>" CACHE STRING "Maintainer field of the package")
set(CPACK_PACKAGE_CONTACT "${SYSFORGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "MINIX filesystem builder, DVD Book Type tool and serial-port configurator")
set(CPACK_PACKAGE_DESCRIPTION
    "Three small Linux administration programs:\nvolinit writes an empty MINIX filesystem (version 1 or 2) onto a block\ndevice or an image file, optionally after checking it for bad blocks;\ndiscbrand sets and reports the DVD Book Type of RICOH-design recorders;\nlineconf reads and changes the Linux serial driver's per-port settings.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The catalogues go to the absolute directory volinit binds; installing with
# DESTDIR keeps them inside the package root.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://sysforge.invalid/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build.*/;/\\\\.git/")
# An upgrade never overwrites the administrator's serial port settings.
file(WRITE ${CMAKE_BINARY_DIR}/package-control/conffiles "/etc/lineconf.conf\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/package-control/conffiles)
include(CPack)
