# Installation and packages. `cmake --install` puts the library, its
# headers, the zaridere tool, a CMake package (find_package(Zaridere) gives
# Zaridere::zaridere) and zaridere.pc into the GNUInstallDirs places; CPack
# makes a Debian package of a Linux build and a zip of a Windows build.
include(CMakePackageConfigHelpers)

set(ZARIDERE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Zaridere)
set(ZARIDERE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS zaridere EXPORT ZaridereTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/include/zaridere/zaridere.h
  ${PROJECT_SOURCE_DIR}/include/zaridere/session.hpp
  ${ZARIDERE_GENERATED_INCLUDE}/zaridere/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zaridere)
if(WIN32)
  # The module-definition file, for a toolchain that makes its own import
  # library (lib /def:Zaridere.def).
  install(FILES ${PROJECT_SOURCE_DIR}/src/platform/win32/zaridere.def
          DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME Zaridere.def)
endif()
if(TARGET zaridere_tool)
  # The tool finds the library beside it (Windows) or in the lib folder of
  # the same prefix, wherever the prefix is.
  set_target_properties(zaridere_tool PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS zaridere_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

install(EXPORT ZaridereTargets NAMESPACE Zaridere::
        FILE ZaridereTargets.cmake DESTINATION ${ZARIDERE_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ZaridereConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ZaridereConfig.cmake
  INSTALL_DESTINATION ${ZARIDERE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ZaridereConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ZaridereConfig.cmake
              ${PROJECT_BINARY_DIR}/ZaridereConfigVersion.cmake
        DESTINATION ${ZARIDERE_CMAKE_DIR})

# The .pc file names its folders relative to its own place, so it is right
# wherever the prefix ends up (a package installs to /usr, a test to a
# temporary folder).
file(RELATIVE_PATH ZARIDERE_PC_TO_PREFIX
     /prefix/${ZARIDERE_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" ZARIDERE_PC_TO_PREFIX "${ZARIDERE_PC_TO_PREFIX}")
if(WIN32)
  set(ZARIDERE_PC_LIBS "-L\${libdir} -l:Zaridere.lib")
else()
  set(ZARIDERE_PC_LIBS "-L\${libdir} -lzaridere")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/zaridere.pc.in
               ${PROJECT_BINARY_DIR}/zaridere.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zaridere.pc
        DESTINATION ${ZARIDERE_PKGCONFIG_DIR})

set(CPACK_PACKAGE_NAME zaridere)
set(CPACK_PACKAGE_VENDOR "Zaridere developers")
set(CPACK_PACKAGE_CONTACT "Zaridere developers <zaridere@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES OFF)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # A shlibs file, so that packages built against this one depend on it.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
endif()
include(CPack)
