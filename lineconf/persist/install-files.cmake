# SPDX-License-Identifier: GPL-2.0-or-later
# Run by "cmake --install" with the prefix of the installation, which for the
# package differs from the build's: the udev rule names the helper where it is
# installed, and the example file goes where the helpers look for it (a
# system installed in /usr keeps its settings in /etc). An administrator's
# file is never overwritten.
# Given: PERSIST_SOURCE_DIR, PERSIST_BINARY_DIR, PERSIST_UDEV_RULES_DIR (empty:
# the installed udev's), PERSIST_PKG_CONFIG, PERSIST_SBINDIR.
if(IS_ABSOLUTE "${PERSIST_SBINDIR}")
    set(SBINDIR "${PERSIST_SBINDIR}")
else()
    set(SBINDIR "${CMAKE_INSTALL_PREFIX}/${PERSIST_SBINDIR}")
endif()
configure_file("${PERSIST_SOURCE_DIR}/60-lineconf.rules.in"
               "${PERSIST_BINARY_DIR}/install/60-lineconf.rules" @ONLY)
if(NOT PERSIST_UDEV_RULES_DIR)
    set(udevdir "")
    if(PERSIST_PKG_CONFIG)
        execute_process(COMMAND "${PERSIST_PKG_CONFIG}" --variable=udevdir udev
                        OUTPUT_VARIABLE udevdir OUTPUT_STRIP_TRAILING_WHITESPACE
                        RESULT_VARIABLE status ERROR_QUIET)
        if(NOT status EQUAL 0)
            set(udevdir "")
        endif()
    endif()
    if(NOT udevdir)
        set(udevdir /usr/lib/udev)
    endif()
    set(PERSIST_UDEV_RULES_DIR "${udevdir}/rules.d")
endif()
file(INSTALL DESTINATION "${PERSIST_UDEV_RULES_DIR}" TYPE FILE
     FILES "${PERSIST_BINARY_DIR}/install/60-lineconf.rules")

get_filename_component(SBIN_PARENT "${SBINDIR}" DIRECTORY)
if(SBIN_PARENT STREQUAL "/usr" OR SBIN_PARENT STREQUAL "/")
    set(CONFDIR /etc)
else()
    set(CONFDIR "${SBIN_PARENT}/etc")
endif()
if(EXISTS "$ENV{DESTDIR}${CONFDIR}/lineconf.conf")
    message(STATUS "Keeping: $ENV{DESTDIR}${CONFDIR}/lineconf.conf")
else()
    file(INSTALL DESTINATION "${CONFDIR}" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES "${PERSIST_SOURCE_DIR}/lineconf.conf")
endif()
