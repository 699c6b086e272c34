# The Debian package: `cpack -G DEB` in a Linux build directory (see
# scripts/package-deb.sh). CPack packs the binary the build already made, and
# takes the version from the project; debhelper would build everything a
# second time and keep the version in debian/changelog as well.
#
# The package's own files (unit, configuration, maintainer scripts) are in a
# component that a plain `cmake --install` leaves out: they make sense only
# under dpkg.
if(WIN32 OR CMAKE_CROSSCOMPILING)
  return()
endif()

set(debian_dir ${PROJECT_SOURCE_DIR}/packaging/debian)
set(debian_build ${CMAKE_BINARY_DIR}/debian)
# "~" sorts before the release: 1.2.0~b1 < 1.2.0.
string(REPLACE "-" "~" PELTO_DEB_VERSION "${PROJECT_VERSION}${PELTO_PRERELEASE}")
set(CPACK_PACKAGE_CONTACT "Varnoset-Pelto developers <pelto@varnoset.invalid>")
# Honours SOURCE_DATE_EPOCH, so that a rebuild gives the same package.
string(TIMESTAMP PELTO_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${debian_dir}/changelog.in ${debian_build}/changelog @ONLY)
add_custom_command(
  OUTPUT ${debian_build}/changelog.gz
  COMMAND gzip -9nc ${debian_build}/changelog > ${debian_build}/changelog.gz
  DEPENDS ${debian_build}/changelog
  VERBATIM)
add_custom_target(pelto_debian_changelog ALL DEPENDS ${debian_build}/changelog.gz)

install(FILES ${debian_dir}/varnoset-pelto.service DESTINATION /lib/systemd/system
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${debian_dir}/conf.json DESTINATION /etc/varnoset-pelto
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${debian_dir}/copyright ${debian_build}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnoset-pelto)
set(CPACK_PACKAGE_VERSION ${PELTO_DEB_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified debian)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PELTO_DEB_VERSION})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# deb-systemd-helper comes with init-system-helpers, which is essential.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# CPack indents the lines after the synopsis itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "log-shipping agent for files and event logs
Varnoset-Pelto follows plain-text and CSV log files, runs every line
through a filter chain configured per input, and ships each record to a
Fluentd collector (Forward protocol, acknowledged) or to a debug file.
It keeps its reading positions, so that a restart loses nothing.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${debian_dir}/conffiles ${debian_dir}/postinst ${debian_dir}/prerm ${debian_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
