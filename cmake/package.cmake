# The version line's data, the install rules and the Debian package (`make deb`).
# Included once from the top-level CMakeLists.txt, before the tarnvale target is defined: the
# version variables are needed there, and the install rules are deferred to the end of the
# top-level directory, where the target exists wherever it was defined.

include(${CMAKE_CURRENT_LIST_DIR}/version.cmake)

set(TARNVALE_VERSION ${PROJECT_VERSION})
tarnvale_git_info(${CMAKE_SOURCE_DIR} TARNVALE_COMMIT TARNVALE_BUILD_TIME _tarnvale_git_deps)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${_tarnvale_git_deps})

set(TARNVALE_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

# The changelog heads the package version: a release bumps both or neither.
file(STRINGS ${TARNVALE_PACKAGING_DIR}/changelog _tarnvale_changelog_head LIMIT_COUNT 1)
if(NOT _tarnvale_changelog_head MATCHES "^tarnvale \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with '${_tarnvale_changelog_head}', "
                      "expected an entry for ${PROJECT_VERSION}")
endif()
# Debian keeps changelogs gzipped at the highest level, without name or time stamp.
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${TARNVALE_PACKAGING_DIR}/changelog)
execute_process(COMMAND gzip -9nc ${TARNVALE_PACKAGING_DIR}/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/changelog.gz RESULT_VARIABLE _tarnvale_rc)
if(NOT _tarnvale_rc EQUAL 0)
  message(FATAL_ERROR "gzip of packaging/changelog failed")
endif()

# cpack installs only what is built already (`make deb` builds the tarnvale target), instead of
# building every unit test first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

function(_tarnvale_install_rules)
  install(TARGETS tarnvale RUNTIME DESTINATION usr/bin)
  install(FILES ${TARNVALE_PACKAGING_DIR}/tarnvale.service DESTINATION lib/systemd/system)
  install(FILES ${TARNVALE_PACKAGING_DIR}/tarnvale.default DESTINATION etc/default
          RENAME tarnvale)
  install(FILES ${TARNVALE_PACKAGING_DIR}/copyright ${CMAKE_BINARY_DIR}/changelog.gz
          DESTINATION usr/share/doc/tarnvale)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tarnvale_install_rules)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnvale)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "speed-test service for Linux routers")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tarnvale maintainers <maintainers@tarnvale.example>")
# The long description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "One executable with its web page built in: it measures the router's WAN
link against an HTTPS measurement service, lets a browser on the LAN measure
its own path to the router, shows the connection and keeps a history of
results. It runs as a hardened systemd service behind the router's front
proxy.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Outbound HTTPS trusts the system certificate store.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TARNVALE_PACKAGING_DIR}/conffiles ${TARNVALE_PACKAGING_DIR}/postinst
    ${TARNVALE_PACKAGING_DIR}/prerm ${TARNVALE_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/cpack)
include(CPack)
