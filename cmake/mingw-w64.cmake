# Cross build of the whole product for Windows with mingw-w64; tests run under Wine.
# The Qt, QCoro and QtKeychain it links come from the SDK that scripts/windows-sdk builds:
# ORVEL_WINDOWS_SDK names it, else build/windows-sdk in the source tree (the script's link).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(DEFINED ENV{ORVEL_WINDOWS_SDK})
  set(ORVEL_WINDOWS_SDK "$ENV{ORVEL_WINDOWS_SDK}")
else()
  set(ORVEL_WINDOWS_SDK "${CMAKE_CURRENT_LIST_DIR}/../build/windows-sdk")
endif()
get_filename_component(ORVEL_WINDOWS_SDK "${ORVEL_WINDOWS_SDK}" REALPATH)
if(NOT EXISTS "${ORVEL_WINDOWS_SDK}/.complete")
  message(FATAL_ERROR "No Windows SDK at ${ORVEL_WINDOWS_SDK}: run scripts/windows-sdk first")
endif()
# The directory holding the mingw runtime DLLs (libstdc++, libgcc, winpthread).
set(ORVEL_MINGW_RUNTIME_DIRS "/usr/lib/gcc/x86_64-w64-mingw32/12-posix" "/usr/x86_64-w64-mingw32/lib")

set(CMAKE_FIND_ROOT_PATH "${ORVEL_WINDOWS_SDK}" /usr/x86_64-w64-mingw32)
set(CMAKE_PREFIX_PATH "${ORVEL_WINDOWS_SDK}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Qt's code generators (moc, rcc, uic) are the native ones of the same version.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
