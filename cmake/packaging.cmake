# Install layout and the Debian package.
#
# The agent runs its probes from the directory of its own executable, so velkor, wmifacts and
# hostfacts live together in lib/velkor/; bin/velkor and bin/hostfacts are relative symlinks to them
# (the agent resolves its real path, and the links still hold when the package is unpacked under
# another root).

include(GNUInstallDirs)

# Installing (and so cpack, also when a test runs it) packages what was built; it does not rebuild
# the whole tree first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(VELKOR_PKG_DIR "lib/velkor")
# Debian 12 keeps packaged units in /lib/systemd/system.
set(VELKOR_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the systemd unit is installed")

install(TARGETS velkor wmifacts hostfacts RUNTIME DESTINATION ${VELKOR_PKG_DIR})
foreach(_command velkor hostfacts)
  file(RELATIVE_PATH _link_target /${CMAKE_INSTALL_BINDIR} /${VELKOR_PKG_DIR}/${_command})
  install(CODE "
    set(_bindir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(MAKE_DIRECTORY \"\${_bindir}\")
    file(CREATE_LINK \"${_link_target}\" \"\${_bindir}/${_command}\" SYMBOLIC)
    message(STATUS \"Installing: \${_bindir}/${_command} -> ${_link_target}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${_command}\")
  ")
endforeach()
# The client needs nothing beside it.
install(TARGETS velkorctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/velkorctl.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME velkorctl)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/velkor.service DESTINATION ${VELKOR_SYSTEMD_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(VELKOR_MAINTAINER "velkor maintainers <velkor@localhost>" CACHE STRING "Maintainer field of the package")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "velkor")
set(CPACK_PACKAGE_VERSION "${VELKOR_VERSION}")
set(CPACK_PACKAGE_VENDOR "velkor")
set(CPACK_PACKAGE_CONTACT "${VELKOR_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host-monitoring and network-discovery agent for Windows networks")
set(CPACK_DEBIAN_PACKAGE_NAME "velkor")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELKOR_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The group of /etc/ssl/private, which the unit joins to read a TLS key.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ssl-cert")
# The summary above is the synopsis line; this is the long description under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "velkor is a gRPC server (127.0.0.1:50051 by default; plain HTTP/2,
or TLS with client certificates) that reports its own health, inventories and
metrics of its own Linux host through its probe hostfacts and of Windows
hosts through its probe wmifacts, and scans address ranges for hosts
answering on well-known TCP ports, with an operating-system guess and
reverse DNS names.
hostfacts prints a Linux inventory or one Linux metric as JSON.
velkorctl calls an agent from a terminal or a script: status, health,
inventories, metrics and scans as tables, JSON, NDJSON or CSV.
The systemd unit velkor.service is installed but not enabled.")
# Maintainer scripts only reload systemd and stop a running agent on removal; nothing is enabled.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst
  ${PROJECT_SOURCE_DIR}/packaging/prerm
  ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
