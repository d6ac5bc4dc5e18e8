# The Debian packages of a Linux build: each component of install.cmake
# becomes one package, with its copyright (the licence) and changelog in
# /usr/share/doc/<package>/, as Debian's policy asks of every package.
if(WIN32)
  return()
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE zaridere)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(zaridere_deb_version ${PROJECT_VERSION})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzaridere${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file, so that packages built against this one depend on it.
# (Only a package that holds a shared library gets one.)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Each description's first line is its package's summary (see
# cpack-options.cmake.in); empty lines part paragraphs.
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"Shared library that shares session items between processes of one user
Zaridere lets the processes of one user share the data of a security
session: a process binds a handle to a session named by a host and a
service and stores and fetches named byte items, which every other
process bound to the same names sees.

This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzaridere-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${zaridere_deb_version})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
"Development files of the Zaridere session library
Zaridere lets the processes of one user share the data of a security
session through five C calls.

This package holds the C header and the header-only C++ layer, the
development symbolic link, the CMake package (find_package(Zaridere)),
zaridere.pc for pkg-config, the documents and the examples.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zaridere-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
    "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${zaridere_deb_version})")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
"Command-line tool of the Zaridere session library
Zaridere lets the processes of one user share the data of a security
session.

This package holds the zaridere tool: a shell that holds a bound handle
for scripts, an inspector of the session files that shows whether live
processes hold their links, the error report and log settings, and a
demonstration.")
# The tool's dependency on the library is named above; the staged library
# is where dpkg-shlibdeps finds it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR}/bin)

# The changelog, dated by SOURCE_DATE_EPOCH when it is set, as Debian's
# reproducible builds do.
string(TIMESTAMP ZARIDERE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian-changelog.in
               ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
find_program(ZARIDERE_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND ${ZARIDERE_GZIP} -9nc ${PROJECT_BINARY_DIR}/debian/changelog
          > ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog VERBATIM)
add_custom_target(zaridere_debian_changelog ALL
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)

# The runtime package runs ldconfig through dpkg's trigger. (CPack still
# writes postinst and postrm scripts that call ldconfig as well, which is
# redundant and harmless; lintian warns of it.)
file(WRITE ${PROJECT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

foreach(component runtime dev tools)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  # Only the packages carry these; a plain install has LICENSE among the
  # documents.
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          RENAME copyright COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
