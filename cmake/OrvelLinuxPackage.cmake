# The Linux side of `cmake --install` and the Debian package that CPack builds from it
# (scripts/package-linux): the client in <prefix>/lib/orvel-vpn with the core's folder beside
# it, the `orvel-vpn` launcher, the desktop entry, the hicolor icons, the AppStream metainfo, the
# manual page and the package's documents. The core itself is installed separately.

set(ORVEL_PACKAGE_MAINTAINER "Orvel VPN <support@orvel-vpn.example>" CACHE STRING
  "Maintainer of the Linux package")

set(ORVEL_LINUX_LIBDIR_REL "lib/orvel-vpn")
# The package installs below /usr; the maintainer script and the documents name these paths.
set(ORVEL_LINUX_LIBDIR "/usr/${ORVEL_LINUX_LIBDIR_REL}")
set(ORVEL_LINUX_CORE "${ORVEL_LINUX_LIBDIR}/core/sing-box")
set(ORVEL_ICON_SIZES 16 22 24 32 48 64 128 256 512)
# Folders the installation creates are 0755 whatever the umask of the one who builds.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})

function(orvel_linux_install)
  set(source "${PROJECT_SOURCE_DIR}/packaging/linux")
  set(out "${PROJECT_BINARY_DIR}/packaging")

  # Dates come from the last commit, so building the same commit twice gives the same files.
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  else()
    execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(failed OR epoch STREQUAL "")
      string(TIMESTAMP epoch "%s" UTC)
    endif()
  endif()
  set(saved "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  string(TIMESTAMP ORVEL_RELEASE_DATE "%Y-%m-%d" UTC)
  string(TIMESTAMP ORVEL_RELEASE_TIME "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${saved}")

  foreach(file orvel-vpn.desktop metainfo.xml postinst README.Debian orvel-vpn.1 changelog)
    configure_file("${source}/${file}.in" "${out}/${file}" @ONLY)
  endforeach()
  file(CHMOD "${out}/postinst" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

  # The icons are drawn by the same code as the window's and the tray's.
  add_executable(orvel_render_icons "${source}/render_icons.cpp" "${PROJECT_SOURCE_DIR}/host/host_icon.cpp")
  target_include_directories(orvel_render_icons PRIVATE "${PROJECT_SOURCE_DIR}")
  target_compile_options(orvel_render_icons PRIVATE ${ORVEL_WARNINGS})
  target_link_libraries(orvel_render_icons PRIVATE Qt6::Gui)
  set(icons)
  foreach(size IN LISTS ORVEL_ICON_SIZES)
    list(APPEND icons "${out}/icons/${size}x${size}/apps/${ORVEL_APP_ID}.png")
  endforeach()
  add_custom_command(OUTPUT ${icons}
    COMMAND orvel_render_icons "${out}/icons" "${ORVEL_APP_ID}" ${ORVEL_ICON_SIZES}
    DEPENDS orvel_render_icons VERBATIM)
  # Debian keeps manual pages and changelogs compressed, without a time stamp in them.
  add_custom_command(OUTPUT "${out}/orvel-vpn.1.gz" "${out}/changelog.gz"
    COMMAND gzip -9nkf "${out}/orvel-vpn.1" "${out}/changelog"
    DEPENDS "${out}/orvel-vpn.1" "${out}/changelog" VERBATIM)
  add_custom_target(orvel_linux_package_files ALL
    DEPENDS ${icons} "${out}/orvel-vpn.1.gz" "${out}/changelog.gz")

  install(TARGETS OrvelVPN RUNTIME DESTINATION "${ORVEL_LINUX_LIBDIR_REL}")
  # The client looks for the core here (beside the executable, see SingBoxEngine).
  install(DIRECTORY DESTINATION "${ORVEL_LINUX_LIBDIR_REL}/core")
  # The launcher is a relative link, so the tree works under any prefix; installing a link
  # copies the link.
  file(CREATE_LINK "../${ORVEL_LINUX_LIBDIR_REL}/OrvelVPN" "${out}/orvel-vpn" SYMBOLIC)
  install(FILES "${out}/orvel-vpn" DESTINATION bin)
  install(FILES "${out}/orvel-vpn.desktop" DESTINATION share/applications
    RENAME "${ORVEL_APP_ID}.desktop")
  install(FILES "${out}/metainfo.xml" DESTINATION share/metainfo
    RENAME "${ORVEL_APP_ID}.metainfo.xml")
  install(DIRECTORY "${out}/icons/" DESTINATION share/icons/hicolor)
  install(FILES "${out}/orvel-vpn.1.gz" DESTINATION share/man/man1)
  install(FILES "${source}/copyright" "${out}/changelog.gz" "${out}/README.Debian"
    DESTINATION share/doc/orvel-vpn)

  # The Debian package, named by the one project version; the service serves it under the
  # fixed download name ORVEL_LINUX_PACKAGE (see the README).
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(arch STREQUAL "")
    set(arch amd64)
  endif()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME orvel-vpn)
  set(CPACK_PACKAGE_VENDOR "Orvel VPN")
  set(CPACK_PACKAGE_VERSION "${ORVEL_VERSION_TEXT}")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/cpack")
  set(CPACK_STRIP_FILES TRUE)
  set(CPACK_DEBIAN_PACKAGE_VERSION "${ORVEL_VERSION_TEXT}")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${arch}")
  set(CPACK_DEBIAN_FILE_NAME "orvel-vpn_${ORVEL_VERSION_TEXT}_${arch}.deb")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVEL_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${ORVEL_SERVICE_URL}")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "desktop client of the Orvel VPN service
Sign in with an Orvel VPN account, pick a server location and connect: the
machine's traffic goes through a VLESS server, carried by the sing-box proxy
core with a TUN adapter. Routing rules let chosen applications and web sites
bypass the tunnel or be the only traffic that uses it.
.
The sing-box core is not included; it goes to ${ORVEL_LINUX_CORE}
(see /usr/share/doc/orvel-vpn/README.Debian).")
  # The libraries come from what the binary links; setcap grants the core its capability.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcap2-bin")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${out}/postinst")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
  include(CPack)
endfunction()
