# Installation beyond the binaries, and the Debian package.
#
# `cmake --install` puts, under the prefix: the manual page in share/man/man8, the
# systemd units in lib/systemd/system (TAVIRO_SYSTEMD_UNIT_DIR), and the service
# defaults in the configuration directory (/etc for the prefix /usr, <prefix>/etc
# otherwise). The binaries are installed beside their targets (bin/).
#
# `cpack -G DEB` in a build configured with CMAKE_INSTALL_PREFIX=/usr makes the
# package; scripts/package does both. Included last by the top-level CMakeLists.txt,
# so every target, the reference Coordinator's included, is known here.

include(GNUInstallDirs)

set(TAVIRO_SYSTEMD_UNIT_DIR "${CMAKE_INSTALL_LIBDIR}/systemd/system" CACHE STRING
    "Where the systemd units go: relative to the prefix, or absolute")
# GNUInstallDirs's LIBDIR may hold a multiarch part (lib/x86_64-linux-gnu) that systemd
# does not search; units always live in lib/systemd/system.
if(TAVIRO_SYSTEMD_UNIT_DIR MATCHES "^lib/[^/]+-linux-gnu[^/]*/systemd/system$")
  set(TAVIRO_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
      "Where the systemd units go: relative to the prefix, or absolute" FORCE)
endif()

set(_taviro_dist "${PROJECT_SOURCE_DIR}/dist")
set(_taviro_out "${PROJECT_BINARY_DIR}/dist")
# Paths written into the units: where the files land on the target machine.
set(TAVIRO_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}")
set(TAVIRO_SYSCONFDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}")
set(_taviro_have_coordinator FALSE)
if(TARGET taviro-coordinator)
  set(_taviro_have_coordinator TRUE)
endif()

# --- Manual page, compressed as Debian wants it (-n: no time stamp, reproducible).
find_program(TAVIRO_GZIP gzip)
set(_taviro_man "${PROJECT_SOURCE_DIR}/docs/taviro-agent.8")
if(EXISTS "${_taviro_man}")
  if(TAVIRO_GZIP)
    set(_taviro_man_gz "${_taviro_out}/taviro-agent.8.gz")
    add_custom_command(
      OUTPUT "${_taviro_man_gz}"
      COMMAND ${CMAKE_COMMAND} -E copy "${_taviro_man}" "${_taviro_out}/taviro-agent.8"
      COMMAND "${TAVIRO_GZIP}" -9nf "${_taviro_out}/taviro-agent.8"
      DEPENDS "${_taviro_man}"
      COMMENT "Compressing the manual page"
      VERBATIM)
    add_custom_target(taviro_manual ALL DEPENDS "${_taviro_man_gz}")
    install(FILES "${_taviro_man_gz}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
  else()
    install(FILES "${_taviro_man}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
  endif()
endif()

# --- systemd units and the files they read.
configure_file("${_taviro_dist}/taviro-agent.service.in" "${_taviro_out}/taviro-agent.service"
               @ONLY)
install(FILES "${_taviro_out}/taviro-agent.service" DESTINATION "${TAVIRO_SYSTEMD_UNIT_DIR}")
# Readable by root only: the Coordinator address may carry the agent's password.
install(FILES "${_taviro_dist}/default/taviro-agent"
        DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default"
        PERMISSIONS OWNER_READ OWNER_WRITE)
set(_taviro_conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/taviro-agent")

# The reference Coordinator's binary is installed by tools/coordinator; its unit,
# defaults and configuration only when it is part of the build.
if(_taviro_have_coordinator)
  configure_file("${_taviro_dist}/taviro-coordinator.service.in"
                 "${_taviro_out}/taviro-coordinator.service" @ONLY)
  install(FILES "${_taviro_out}/taviro-coordinator.service"
          DESTINATION "${TAVIRO_SYSTEMD_UNIT_DIR}")
  install(FILES "${_taviro_dist}/default/taviro-coordinator"
          DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default")
  list(APPEND _taviro_conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/taviro-coordinator")
  if(EXISTS "${PROJECT_SOURCE_DIR}/examples/demo.json")
    install(FILES "${PROJECT_SOURCE_DIR}/examples/demo.json"
            DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/taviro" RENAME coordinator.json)
    list(APPEND _taviro_conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/taviro/coordinator.json")
  endif()
endif()

# --- Debian package.
# Maintainer scripts: the system user, the units enabled (not started), the clean-up.
set(TAVIRO_UNITS "taviro-agent.service")
if(_taviro_have_coordinator)
  string(APPEND TAVIRO_UNITS " taviro-coordinator.service")
endif()
set(_taviro_control "${_taviro_out}/debian")
foreach(script postinst prerm postrm)
  configure_file("${_taviro_dist}/debian/${script}.in" "${_taviro_control}/${script}" @ONLY)
endforeach()
list(JOIN _taviro_conffiles "\n" _taviro_conffiles_text)
file(WRITE "${_taviro_control}/conffiles" "${_taviro_conffiles_text}\n")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "taviro-agent")
set(CPACK_PACKAGE_VERSION "${TAVIRO_VERSION}")
set(CPACK_PACKAGE_VENDOR "Taviro")
set(CPACK_PACKAGE_CONTACT "Taviro developers <taviro@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Host-monitoring agent that runs the checks a Coordinator hands out")
# The long description; CPack puts the summary above it and indents every line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The Taviro Agent fetches the checks of its host from a Coordinator over HTTP,
runs each on its own schedule (run a program, fetch a URL, connect to a port,
measure memory, CPU and disk) and posts every result back as JSON.

The package also holds the reference Coordinator, taviro-coordinator, which
serves the checks of one JSON file and records the results in SQLite.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The shared-library dependencies (libcurl4, libsqlite3-0, libfmt9, libc6, ...) are
# read off the binaries by dpkg-shlibdeps; adduser makes the system user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# HTTPS checks verify certificates against the system's trusted roots.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${_taviro_control}/postinst;${_taviro_control}/prerm;${_taviro_control}/postrm;${_taviro_control}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Files under /etc are installed through absolute destinations: let CPack stage them
# with DESTDIR instead of writing them to this machine's /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
