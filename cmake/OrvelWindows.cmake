# The Windows side of the build: how tests run under Wine, and the runnable folder that
# `cmake --install` lays out (the executable, the DLLs and Qt plugins it loads, and the stand-in
# core as core\sing-box.exe).

# Wine looks for DLLs beside the program and on WINEPATH: the test programs find the SDK's Qt
# and the mingw runtime there. Wine hands QT_* variables to the program only when they arrive
# as WINEQT_*.
set(ORVEL_WINE_PATH "${ORVEL_WINDOWS_SDK}/bin")
foreach(dir IN LISTS ORVEL_MINGW_RUNTIME_DIRS)
  string(APPEND ORVEL_WINE_PATH "\\;${dir}")
endforeach()
set(ORVEL_WINE_TEST_ENV "WINEPATH=${ORVEL_WINE_PATH}" "WINEQT_FORCE_STDERR_LOGGING=1")

# Qt loads these by name at run time, so no import table shows them.
set(ORVEL_WINDOWS_PLUGINS
  platforms/qwindows.dll
  tls/qschannelbackend.dll)

function(orvel_windows_deploy)
  set(script "${PROJECT_BINARY_DIR}/deploy.cmake")
  file(WRITE "${script}" [=[
# Copies a program with every DLL it imports (resolved in the SDK and the mingw runtime;
# Windows' own DLLs stay out) into a folder.
function(orvel_copy_with_dlls folder)
  file(GET_RUNTIME_DEPENDENCIES
    EXECUTABLES ${ARGN}
    RESOLVED_DEPENDENCIES_VAR found
    UNRESOLVED_DEPENDENCIES_VAR missing
    DIRECTORIES ${DLL_DIRS}
    PRE_INCLUDE_REGEXES "^(qt6|lib|qcoro|zlib)"
    PRE_EXCLUDE_REGEXES ".*"
    POST_EXCLUDE_REGEXES "system32")
  if(missing)
    message(FATAL_ERROR "cannot find ${missing}")
  endif()
  file(INSTALL ${found} DESTINATION "${folder}")
endfunction()

set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM "windows+pe")
set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL "objdump")
set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND "x86_64-w64-mingw32-objdump")
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
file(REMOVE_RECURSE "${root}")
file(INSTALL "${HOST_EXE}" DESTINATION "${root}")
set(programs "${HOST_EXE}")
foreach(plugin IN LISTS PLUGINS)
  get_filename_component(kind "${plugin}" DIRECTORY)
  file(INSTALL "${SDK}/plugins/${plugin}" DESTINATION "${root}/${kind}")
  list(APPEND programs "${SDK}/plugins/${plugin}")
endforeach()
orvel_copy_with_dlls("${root}" ${programs})
# The core starts from its own folder, so it carries its own DLLs.
file(INSTALL "${CORE_EXE}" DESTINATION "${root}/core")
orvel_copy_with_dlls("${root}/core" "${CORE_EXE}")
]=])
  string(REPLACE ";" "\;" plugins "${ORVEL_WINDOWS_PLUGINS}")
  set(dirs "${ORVEL_WINDOWS_SDK}/bin" ${ORVEL_MINGW_RUNTIME_DIRS})
  string(REPLACE ";" "\;" dirs "${dirs}")
  install(CODE "
    set(HOST_EXE \"$<TARGET_FILE:OrvelVPN>\")
    set(CORE_EXE \"$<TARGET_FILE:fake_core>\")
    set(SDK \"${ORVEL_WINDOWS_SDK}\")
    set(PLUGINS \"${plugins}\")
    set(DLL_DIRS \"${dirs}\")
    include(\"${script}\")")
endfunction()
