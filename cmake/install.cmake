# Installation and packages (ZARIDERE_INSTALL). `cmake --install` puts the
# library, its headers, the zaridere tool and its manual page, a CMake
# package (find_package(Zaridere) gives Zaridere::zaridere), zaridere.pc,
# the Python module and the documents into the GNUInstallDirs places. The
# files of the packages belong to four components, which CPack makes into
# the Debian packages of a Linux build:
#   runtime  libzaridere0     the shared library
#   dev      libzaridere-dev  headers, the development symlink, the CMake
#                             package, zaridere.pc, the documents
#   tools    zaridere-tools   the zaridere tool and its manual page
#   python   python3-zaridere the Python module
# and the documents of a plain install form a fifth, docs, which no package
# takes (each package has its own in cmake/debian.cmake). A Windows build
# makes one zip of all of it instead. CPack belongs to a build of our own: a
# parent project that asks for our install rules keeps its own packages.
include(CMakePackageConfigHelpers)

set(ZARIDERE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Zaridere)
set(ZARIDERE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS zaridere EXPORT ZaridereTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
          NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
# A stripped install (cpack, `cmake --install --strip`) also drops the
# compilers' .comment and .note sections, which nothing reads at run time.
function(zaridere_strip_comments dir file component)
  if(WIN32 OR NOT CMAKE_OBJCOPY)
    return()
  endif()
  if(IS_ABSOLUTE "${dir}")
    set(path "\$ENV{DESTDIR}${dir}/${file}")
  else()
    set(path "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/${file}")
  endif()
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                              --remove-section=.note \"${path}\"
                      RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"objcopy failed on ${path}\")
      endif()
    endif()" COMPONENT ${component})
endfunction()
zaridere_strip_comments(${CMAKE_INSTALL_LIBDIR} $<TARGET_FILE_NAME:zaridere>
                        runtime)

install(FILES
  ${PROJECT_SOURCE_DIR}/include/zaridere/zaridere.h
  ${PROJECT_SOURCE_DIR}/include/zaridere/session.hpp
  ${ZARIDERE_GENERATED_INCLUDE}/zaridere/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zaridere COMPONENT dev)
if(WIN32)
  # The module-definition file, for a toolchain that makes its own import
  # library (lib /def:Zaridere.def).
  install(FILES ${PROJECT_SOURCE_DIR}/src/platform/win32/zaridere.def
          DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME Zaridere.def
          COMPONENT dev)
endif()
if(ZARIDERE_TOOLS)
  # The tool finds the library beside it (Windows) or in the lib folder of
  # the same prefix, wherever the prefix is; in /usr the system finds it.
  set_target_properties(zaridere_tool PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS zaridere_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT tools)
  if(NOT WIN32)
    install(CODE "
      if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        file(RPATH_REMOVE FILE
             \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/zaridere\")
      endif()" COMPONENT tools)
  endif()
  zaridere_strip_comments(${CMAKE_INSTALL_BINDIR}
                          $<TARGET_FILE_NAME:zaridere_tool> tools)
endif()
if(ZARIDERE_TOOLS AND ZARIDERE_MAN_PAGE)
  install(FILES ${ZARIDERE_MAN_PAGE}.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()
# The documents under our own name (CMAKE_INSTALL_DOCDIR is named after
# whichever project first included GNUInstallDirs).
set(ZARIDERE_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/zaridere)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
              ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${ZARIDERE_DOC_DIR} COMPONENT docs)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${ZARIDERE_DOC_DIR}
        COMPONENT docs)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
        DESTINATION ${ZARIDERE_DOC_DIR}/examples COMPONENT docs)

# The Python module (pure ctypes): Debian's folder for modules of the
# system's Python 3 under the prefix; the zip's python folder on Windows.
if(WIN32)
  set(zaridere_python_dir_default python)
else()
  set(zaridere_python_dir_default lib/python3/dist-packages)
endif()
set(ZARIDERE_PYTHON_DIR ${zaridere_python_dir_default} CACHE PATH
    "Where the zaridere Python package is installed, under the prefix")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/zaridere
        DESTINATION ${ZARIDERE_PYTHON_DIR} COMPONENT python
        FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)

install(EXPORT ZaridereTargets NAMESPACE Zaridere::
        FILE ZaridereTargets.cmake DESTINATION ${ZARIDERE_CMAKE_DIR}
        COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ZaridereConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ZaridereConfig.cmake
  INSTALL_DESTINATION ${ZARIDERE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ZaridereConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ZaridereConfig.cmake
              ${PROJECT_BINARY_DIR}/ZaridereConfigVersion.cmake
        DESTINATION ${ZARIDERE_CMAKE_DIR} COMPONENT dev)

# zaridere.pc names its folders under ${prefix}, and prefix is the one it is
# installed into, so pkg-config can recognise and drop the system folders.
# The prefix is only known at install time (a package installs to /usr
# whatever the build was configured with), so the file is written then.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ZARIDERE_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(ZARIDERE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ZARIDERE_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(ZARIDERE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(WIN32)
  # The zip is unpacked anywhere, so its zaridere.pc finds the prefix from
  # its own folder (pkg-config's pcfiledir), not from the folder the zip was
  # made in.
  file(RELATIVE_PATH zaridere_pc_up /${ZARIDERE_PKGCONFIG_DIR} /)
  string(REGEX REPLACE "/$" "" zaridere_pc_up "${zaridere_pc_up}")
  set(ZARIDERE_PC_PREFIX "\${pcfiledir}/${zaridere_pc_up}")
  set(ZARIDERE_PC_LIBS "-L\${libdir} -lZaridere")
else()
  set(ZARIDERE_PC_PREFIX "%PREFIX%")
  set(ZARIDERE_PC_LIBS "-L\${libdir} -lzaridere")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/zaridere.pc.in
               ${PROJECT_BINARY_DIR}/zaridere.pc.in @ONLY)
install(CODE "
  file(READ \"${PROJECT_BINARY_DIR}/zaridere.pc.in\" pc)
  string(REPLACE \"%PREFIX%\" \"\${CMAKE_INSTALL_PREFIX}\" pc \"\${pc}\")
  set(pc_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZARIDERE_PKGCONFIG_DIR}/zaridere.pc\")
  message(STATUS \"Installing: \${pc_file}\")
  file(WRITE \"\${pc_file}\" \"\${pc}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc_file}\")" COMPONENT dev)

if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

# The project has no mail address of its own; whoever publishes packages
# names theirs here. The default's domain is one that is reserved never to
# exist (.invalid), so it can reach nobody, yet it is a well-formed address.
# (A build folder that cached the earlier default, on a host lintian
# rightly refused, takes the new one.)
if(ZARIDERE_PACKAGE_CONTACT STREQUAL "The Zaridere authors <zaridere@localhost>")
  unset(ZARIDERE_PACKAGE_CONTACT CACHE)
endif()
set(ZARIDERE_PACKAGE_CONTACT "The Zaridere authors <maintainer@zaridere.invalid>"
    CACHE STRING "Maintainer of the packages: Name <address>")
set(CPACK_PACKAGE_NAME zaridere)
set(CPACK_PACKAGE_VENDOR "The Zaridere authors")
set(CPACK_PACKAGE_CONTACT "${ZARIDERE_PACKAGE_CONTACT}")
include(cmake/debian.cmake)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# What is shipped is stripped; the build folder keeps the symbols.
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(cmake/windows-zip.cmake)
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/cpack-options.cmake.in
               ${PROJECT_BINARY_DIR}/cpack-options.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack-options.cmake)
include(CPack)
