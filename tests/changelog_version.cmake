# The version of the Debian packages (the first entry of debian/changelog)
# is the one of CMakeLists.txt.
#   cmake -DVERSION=X.Y.Z -DCHANGELOG=debian/changelog -P changelog_version.cmake
file(STRINGS "${CHANGELOG}" first LIMIT_COUNT 1)
if(NOT first MATCHES "^spkdrv \\(([^)]+)\\) ")
  message(FATAL_ERROR "${CHANGELOG}: the first line is not an entry of spkdrv: ${first}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "${CHANGELOG} says ${CMAKE_MATCH_1}, CMakeLists.txt ${VERSION}: add an entry (dch -v ${VERSION})")
endif()
