# SPDX-License-Identifier: GPL-2.0-or-later
# The version and the release date are written once, in the newest entry of
# debian/changelog: Debian's tools read them there before anything is built,
# so that file cannot be made from another, and everything else (the programs,
# the message template, the manual pages) is made from it. An epoch or a
# Debian revision a packager adds is not part of the program's version.
# Sets SYSFORGE_VERSION (such as 2.12 or 2.13~rc1), SYSFORGE_PROJECT_VERSION
# (2.13 of 2.13~rc1, as project() takes it) and SYSFORGE_RELEASE_DATE (YYYY-MM-DD).
block(PROPAGATE SYSFORGE_VERSION SYSFORGE_PROJECT_VERSION SYSFORGE_RELEASE_DATE)
set(changelog ${CMAKE_CURRENT_LIST_DIR}/../debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
file(STRINGS ${changelog} entry REGEX "^(sysforge \\(| -- )" LIMIT_COUNT 2)
list(LENGTH entry lines)
if(NOT lines EQUAL 2)
    message(FATAL_ERROR "debian/changelog: the newest entry has no heading or no trailer line")
endif()
list(GET entry 0 heading)
list(GET entry 1 trailer)

if(NOT heading MATCHES "^sysforge \\(([0-9]+:)?(([0-9]+(\\.[0-9]+)*)[^)]*)\\)")
    message(FATAL_ERROR "debian/changelog: no version in \"${heading}\"")
endif()
# CMake's own version is the leading numbers (2.13 of 2.13~rc1).
set(SYSFORGE_PROJECT_VERSION ${CMAKE_MATCH_3})
string(REGEX REPLACE "-[^-]*$" "" SYSFORGE_VERSION ${CMAKE_MATCH_2})

# The trailer's date is RFC 5322's: "Tue, 22 Dec 2026 12:00:00 +0000".
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
if(NOT trailer MATCHES ",  ?([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    message(FATAL_ERROR "debian/changelog: no date in \"${trailer}\"")
endif()
set(day ${CMAKE_MATCH_1})
set(year ${CMAKE_MATCH_3})
list(FIND months ${CMAKE_MATCH_2} month)
if(month EQUAL -1)
    message(FATAL_ERROR "debian/changelog: no month in \"${trailer}\"")
endif()
math(EXPR stamp "${year} * 10000 + (${month} + 1) * 100 + ${day}")
string(REGEX REPLACE "^(....)(..)(..)$" "\\1-\\2-\\3" SYSFORGE_RELEASE_DATE ${stamp})
endblock()
