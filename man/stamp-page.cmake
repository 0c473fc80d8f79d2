# SPDX-License-Identifier: GPL-2.0-or-later
# Writes a manual page with the release's date and version on its .TH line.
# Usage: cmake -DPAGE=SOURCE -DOUTPUT=PAGE -DDATE=YYYY-MM-DD -DVERSION=V -P stamp-page.cmake
file(READ ${PAGE} text)
set(heading_pattern "\n\\.TH ([A-Z.-]+) ([1-9]) [^ \n]+ sysforge ")
if(NOT text MATCHES "${heading_pattern}")
    message(FATAL_ERROR "${PAGE}: no line \".TH NAME SECTION DATE sysforge ...\" to put the version on")
endif()
string(REGEX REPLACE "${heading_pattern}" "\n.TH \\1 \\2 ${DATE} \"sysforge ${VERSION}\" " text "${text}")
file(WRITE ${OUTPUT} "${text}")
