# The source revision is read at every build, not only at configure time, so
# that the executable names the commit it was built from.
set(PELTO_VERSION_TEXT "${PROJECT_VERSION}${PELTO_PRERELEASE}")
set(PELTO_VERSION_HEADER ${CMAKE_BINARY_DIR}/generated/version_info.h)
add_custom_target(pelto_version_header
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT=${PELTO_VERSION_HEADER}
          -DVERSION=${PELTO_VERSION_TEXT} -P ${PROJECT_SOURCE_DIR}/cmake/WriteVersion.cmake
  BYPRODUCTS ${PELTO_VERSION_HEADER}
  COMMENT "Reading the source revision")
