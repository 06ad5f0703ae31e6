# Writes the changelog of package PACKAGE for version VERSION to OUTPUT from
# the source changelog SOURCE: its entries under PACKAGE's name, after a new
# entry for VERSION when the latest entry is of another version (a build of
# a version the source changelog does not describe yet), dated now, or at
# SOURCE_DATE_EPOCH when that is set.
# Usage: cmake -DSOURCE=.. -DPACKAGE=.. -DVERSION=.. -DOUTPUT=.. -P changelog.cmake
file(READ ${SOURCE} text)
string(REGEX REPLACE "(^|\n)[a-z0-9.+-]+ \\(" "\\1${PACKAGE} (" text "${text}")
string(REGEX MATCH "^[^ ]+ \\(([^)]+)\\)" _ "${text}")
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  string(REGEX MATCH "\n -- ([^\n]*>)  " _ "${text}")
  set(maintainer "${CMAKE_MATCH_1}")
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(text "${PACKAGE} (${VERSION}) unstable; urgency=medium\n\n  * Build ${VERSION}.\n\n -- ${maintainer}  ${date}\n\n${text}")
endif()
file(WRITE ${OUTPUT} "${text}")
