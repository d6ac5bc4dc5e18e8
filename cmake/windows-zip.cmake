# What the Windows zip holds besides the install: a README for it, the
# licence, and Zaridere.lib, an import library made from Zaridere.def in the
# short form that MSVC-style linkers accept under their default checks
# (/SAFESEH on x86 refuses the objects of the mingw import library, which is
# shipped too, as lib/libZaridere.dll.a).
find_program(ZARIDERE_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14
             llvm-dlltool-15 llvm-dlltool-16)
if(ZARIDERE_LLVM_DLLTOOL)
  set(msvc_lib ${PROJECT_BINARY_DIR}/lib/Zaridere.lib)
  add_custom_command(OUTPUT ${msvc_lib}
    COMMAND ${ZARIDERE_LLVM_DLLTOOL} -m i386 -D Zaridere.dll
            -d ${PROJECT_SOURCE_DIR}/src/platform/win32/zaridere.def
            -l ${msvc_lib}
    DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/win32/zaridere.def VERBATIM)
  add_custom_target(zaridere_msvc_import_library ALL DEPENDS ${msvc_lib})
  install(FILES ${msvc_lib} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
else()
  message(WARNING "llvm-dlltool not found: the zip will have no Zaridere.lib")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/README-windows.txt.in
               ${PROJECT_BINARY_DIR}/README.txt @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION . COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt
        COMPONENT dev)
