# The Debian packages of a Linux build: each component of install.cmake
# becomes one package, with its copyright (the licence) and changelog in
# /usr/share/doc/<package>/, as Debian's policy asks of every package, and
# the documents of libzaridere-dev there too. Two builds of one commit make
# the same bytes: the changelog's date and every file's time are the
# commit's (or SOURCE_DATE_EPOCH's).
if(WIN32)
  return()
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools python)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE zaridere)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(zaridere_deb_version ${PROJECT_VERSION})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzaridere${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file, so that packages built against this one depend on it.
# (Only a package that holds a shared library gets one.) The symbols file
# beside it names each of the five calls with the version that brought it.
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
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-zaridere)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3, ${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (>= ${zaridere_deb_version})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "${CPACK_DEBIAN_TOOLS_PACKAGE_NAME}")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
"Python 3 module of the Zaridere session library
Zaridere lets the processes of one user share the data of a security
session.

This package holds the zaridere module: a Session object whose items are
read and written like the values of a dictionary, over the shared library
through ctypes.")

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

# The time of the packages: SOURCE_DATE_EPOCH when the builder sets it (as
# Debian's reproducible builds do), else the commit's time, else, in a tree
# without its history (a git archive), the time of the files, which the
# archive set to the commit's.
set(ZARIDERE_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(NOT ZARIDERE_SOURCE_DATE_EPOCH AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE ZARIDERE_SOURCE_DATE_EPOCH
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
if(NOT ZARIDERE_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  file(TIMESTAMP ${PROJECT_SOURCE_DIR}/CMakeLists.txt
       ZARIDERE_SOURCE_DATE_EPOCH "%s" UTC)
endif()
# string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set.
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${ZARIDERE_SOURCE_DATE_EPOCH})
string(TIMESTAMP ZARIDERE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian-changelog.in
               ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
find_program(ZARIDERE_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND ${ZARIDERE_GZIP} -9nc ${PROJECT_BINARY_DIR}/debian/changelog
          > ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog VERBATIM)
add_custom_target(zaridere_debian_changelog ALL
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)

# The runtime package runs ldconfig through dpkg's trigger, and has no
# maintainer scripts: CPack's, which call ldconfig again, are taken out
# below, so `dpkg -r` leaves nothing (no postrm waits for a purge).
# (CPack names each control file after the file it is given.)
set(control ${PROJECT_BINARY_DIR}/debian)
file(WRITE ${control}/runtime/triggers "activate-noawait ldconfig\n")
configure_file(${PROJECT_SOURCE_DIR}/cmake/libzaridere0.symbols
               ${control}/runtime/symbols COPYONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${control}/runtime/triggers ${control}/runtime/symbols)
configure_file(${PROJECT_SOURCE_DIR}/cmake/python3-zaridere.prerm
               ${control}/python/prerm COPYONLY)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${control}/python/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# CPack (3.25) writes no Multi-Arch field, always adds ldconfig scripts
# beside the trigger, and stamps files with the time they were staged:
# each package it made is unpacked and made again with dpkg-deb, which
# clamps every time to ZARIDERE_SOURCE_DATE_EPOCH.
set(ZARIDERE_DEB_MULTIARCH
    "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}=same"
    "${CPACK_DEBIAN_DEV_PACKAGE_NAME}=same"
    "${CPACK_DEBIAN_TOOLS_PACKAGE_NAME}=foreign")
configure_file(${PROJECT_SOURCE_DIR}/cmake/deb-finish.cmake.in
               ${PROJECT_BINARY_DIR}/debian/finish.cmake @ONLY)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/debian/finish.cmake)

# Each package's documents go under its own name. The plain install's
# (component docs) are in no package; libzaridere-dev has the README, the
# changelog, the documents and the examples, and its copyright is the
# licence.
set(dev_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_DEV_PACKAGE_NAME})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${dev_doc_dir} COMPONENT dev EXCLUDE_FROM_ALL)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${dev_doc_dir}
        COMPONENT dev EXCLUDE_FROM_ALL)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
        DESTINATION ${dev_doc_dir}/examples COMPONENT dev EXCLUDE_FROM_ALL)

foreach(component runtime dev tools python)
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
