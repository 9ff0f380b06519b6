# The product version: the project's, or ORVEL_VERSION_OVERRIDE (a second build of the same tree
# with a higher version, as the update test installs over the first). It is stamped into one
# generated source of its own (library orvel_version) and the Windows version resource, so a
# different version recompiles one small object and relinks, nothing else.
set(ORVEL_VERSION_OVERRIDE "" CACHE STRING "Version to build instead of the project version (N.N.N or N.N.N.N); empty: the project version")

if(ORVEL_VERSION_OVERRIDE STREQUAL "")
  set(ORVEL_VERSION "${PROJECT_VERSION}")
else()
  set(ORVEL_VERSION "${ORVEL_VERSION_OVERRIDE}")
endif()
if(NOT ORVEL_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)(\\.([0-9]+))?$")
  message(FATAL_ERROR "ORVEL_VERSION_OVERRIDE must be N.N.N or N.N.N.N, not '${ORVEL_VERSION}'")
endif()
set(ORVEL_VERSION_MAJOR ${CMAKE_MATCH_1})
set(ORVEL_VERSION_MINOR ${CMAKE_MATCH_2})
set(ORVEL_VERSION_PATCH ${CMAKE_MATCH_3})
set(ORVEL_VERSION_TWEAK "${CMAKE_MATCH_5}")
# "1.0.17" is what the update check reports; the product version text adds the build: "1.0.17+18".
set(ORVEL_VERSION_SHORT "${ORVEL_VERSION_MAJOR}.${ORVEL_VERSION_MINOR}.${ORVEL_VERSION_PATCH}")
set(ORVEL_VERSION_TEXT "${ORVEL_VERSION_SHORT}")
if(NOT ORVEL_VERSION_TWEAK STREQUAL "")
  string(APPEND ORVEL_VERSION_TEXT "+${ORVEL_VERSION_TWEAK}")
endif()

configure_file("${CMAKE_CURRENT_LIST_DIR}/version.cpp.in" "${PROJECT_BINARY_DIR}/generated/orvel/version.cpp" @ONLY)
add_library(orvel_version STATIC "${PROJECT_BINARY_DIR}/generated/orvel/version.cpp"
  "${PROJECT_SOURCE_DIR}/client/core/version.h")
target_include_directories(orvel_version PUBLIC "${PROJECT_SOURCE_DIR}")

# The Windows installer reads the same version (scripts/package-windows); its numeric form has
# four parts.
if(ORVEL_VERSION_TWEAK STREQUAL "")
  set(ORVEL_VERSION_NUMERIC "${ORVEL_VERSION_SHORT}.0")
else()
  set(ORVEL_VERSION_NUMERIC "${ORVEL_VERSION_SHORT}.${ORVEL_VERSION_TWEAK}")
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/version.nsh.in" "${PROJECT_BINARY_DIR}/generated/orvel/version.nsh" @ONLY)
