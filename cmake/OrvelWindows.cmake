# The Windows side of the build: how tests run under Wine, and the runnable folder that
# `cmake --install` lays out (the executable, the DLLs and Qt plugins it loads, and the stand-in
# core as core\sing-box.exe).

# Wine looks for DLLs beside the program and on WINEPATH: the test programs find the SDK's Qt
# and the mingw runtime in one folder of links (one entry, as a list separator would not survive
# CTest's environment). Qt finds its plugins beside the folder its Qt6Core.dll came from, so the
# SDK's plugins are linked there too. Wine hands QT_* variables to the program only as WINEQT_*.
set(ORVEL_WINE_DLL_DIR "${PROJECT_BINARY_DIR}/wine-runtime/bin")
file(MAKE_DIRECTORY "${ORVEL_WINE_DLL_DIR}")
file(CREATE_LINK "${ORVEL_WINDOWS_SDK}/plugins" "${PROJECT_BINARY_DIR}/wine-runtime/plugins" SYMBOLIC)
foreach(dir "${ORVEL_WINDOWS_SDK}/bin" ${ORVEL_MINGW_RUNTIME_DIRS})
  file(GLOB dlls "${dir}/*.dll")
  foreach(dll IN LISTS dlls)
    get_filename_component(name "${dll}" NAME)
    file(CREATE_LINK "${dll}" "${ORVEL_WINE_DLL_DIR}/${name}" SYMBOLIC)
  endforeach()
endforeach()
# The offscreen platform on Windows reads fonts from a folder, not from the system: the Linux
# tests' own fonts, so both lay the screens out alike.
set(ORVEL_WINE_TEST_ENV "WINEPATH=${ORVEL_WINE_DLL_DIR}" "WINEQT_FORCE_STDERR_LOGGING=1"
  "WINEQT_QPA_FONTDIR=/usr/share/fonts/truetype/noto")

# Qt loads these by name at run time, so no import table shows them.
set(ORVEL_WINDOWS_PLUGINS
  platforms/qwindows.dll
  tls/qschannelbackend.dll)

function(orvel_windows_deploy)
  set(script "${PROJECT_BINARY_DIR}/deploy.cmake")
  file(WRITE "${script}" [=[
cmake_policy(VERSION 3.25)
# Copies every DLL the programs import, directly or through another DLL, into a folder:
# those found in the SDK or the mingw runtime; the rest are Windows' own. Names in import tables
# have any case, so they are matched without it.
function(orvel_copy_with_dlls folder)
  set(known)
  foreach(dir IN LISTS DLL_DIRS)
    file(GLOB dlls "${dir}/*.dll")
    list(APPEND known ${dlls})
  endforeach()
  set(pending ${ARGN})
  set(copied)
  while(pending)
    list(POP_FRONT pending program)
    execute_process(COMMAND x86_64-w64-mingw32-objdump -p "${program}"
      OUTPUT_VARIABLE dump COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
    foreach(line IN LISTS imports)
      string(REGEX REPLACE "DLL Name: " "" name "${line}")
      string(STRIP "${name}" name)
      string(TOLOWER "${name}" name)
      foreach(candidate IN LISTS known)
        get_filename_component(base "${candidate}" NAME)
        string(TOLOWER "${base}" base)
        if(base STREQUAL name AND NOT candidate IN_LIST copied)
          list(APPEND copied "${candidate}")
          list(APPEND pending "${candidate}")
        endif()
      endforeach()
    endforeach()
  endwhile()
  if(copied)
    file(INSTALL ${copied} DESTINATION "${folder}")
  endif()
endfunction()

string(REPLACE "|" ";" PLUGINS "${PLUGINS}")
string(REPLACE "|" ";" DLL_DIRS "${DLL_DIRS}")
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
# The mingw runtime ships with its debugging symbols; nobody debugs from this folder.
file(GLOB_RECURSE binaries "${root}/*.dll" "${root}/*.exe")
foreach(binary IN LISTS binaries)
  execute_process(COMMAND x86_64-w64-mingw32-strip --strip-unneeded "${binary}"
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
]=])
  # Lists travel into the install script joined with "|".
  string(REPLACE ";" "|" plugins "${ORVEL_WINDOWS_PLUGINS}")
  set(dirs "${ORVEL_WINDOWS_SDK}/bin" ${ORVEL_MINGW_RUNTIME_DIRS})
  string(REPLACE ";" "|" dirs "${dirs}")
  # The folder is checked by running it (Wine in the test run's prefix).
  add_test(NAME deploy_runs
    COMMAND sh "${PROJECT_SOURCE_DIR}/tests/windows/deploy_runs.sh" "${PROJECT_BINARY_DIR}")
  # The running program holds the single-instance mutex and window that other tests look for.
  set_tests_properties(deploy_runs PROPERTIES TIMEOUT 90 RESOURCE_LOCK orvel_single_instance)
  install(CODE "
    set(HOST_EXE \"$<TARGET_FILE:OrvelVPN>\")
    set(CORE_EXE \"$<TARGET_FILE:fake_core>\")
    set(SDK \"${ORVEL_WINDOWS_SDK}\")
    set(PLUGINS \"${plugins}\")
    set(DLL_DIRS \"${dirs}\")
    include(\"${script}\")")
endfunction()
