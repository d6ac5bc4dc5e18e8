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

# The C++ runtime of the g++ that builds the zip. Zaridere.dll and
# zaridere.exe need none of it (they are linked statically), but a user's
# C++ program built by mingw-w64's g++ without -static does not start
# without these DLLs. They are GCC's runtime libraries (GPL 3 with the GCC
# Runtime Library Exception, which lets programs under any licence use and
# ship them) and mingw-w64's winpthreads (MIT), so their licence texts come
# with them; the defaults are where Debian keeps those. When a DLL or a text
# is not found, the zip is made without them and its README.txt says what
# to do instead.
option(ZARIDERE_ZIP_CXX_RUNTIME
       "Ship the mingw-w64 C++ runtime DLLs (with their licences) in the zip" ON)
set(ZARIDERE_ZIP_RUNTIME_LICENSES
    "/usr/share/doc/gcc-mingw-w64-base/copyright;gcc-runtime.txt"
    "/usr/share/common-licenses/GPL-3;GPL-3.txt"
    "/usr/share/doc/mingw-w64-i686-dev/copyright;mingw-w64.txt"
    CACHE STRING
    "Licence texts of the runtime DLLs, as pairs: file;name in licenses/")
set(runtime_dlls libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
set(runtime_missing)
set(runtime_sources)
if(ZARIDERE_ZIP_CXX_RUNTIME)
  foreach(dll ${runtime_dlls})
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(IS_ABSOLUTE "${found}" AND EXISTS "${found}")
      list(APPEND runtime_sources "${found}")
    else()
      list(APPEND runtime_missing ${dll})
    endif()
  endforeach()
  set(licenses ${ZARIDERE_ZIP_RUNTIME_LICENSES})
  while(licenses)
    list(POP_FRONT licenses license name)
    if(NOT EXISTS "${license}")
      list(APPEND runtime_missing "${license}")
    endif()
  endwhile()
endif()
if(ZARIDERE_ZIP_CXX_RUNTIME AND NOT runtime_missing)
  # Shipped as the rest of the zip is, without their debug sections (which
  # make libstdc++-6.dll ten times larger).
  set(runtime_copies)
  foreach(source ${runtime_sources})
    get_filename_component(dll "${source}" NAME)
    set(copy ${PROJECT_BINARY_DIR}/runtime/${dll})
    add_custom_command(OUTPUT ${copy}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/runtime
      COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${copy} ${source}
      DEPENDS ${source} VERBATIM)
    list(APPEND runtime_copies ${copy})
  endforeach()
  add_custom_target(zaridere_zip_runtime ALL DEPENDS ${runtime_copies})
  install(FILES ${runtime_copies} DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT runtime)
  set(licenses ${ZARIDERE_ZIP_RUNTIME_LICENSES})
  while(licenses)
    list(POP_FRONT licenses license name)
    install(FILES ${license} DESTINATION licenses RENAME ${name}
            COMPONENT runtime)
  endwhile()
  get_filename_component(compiler ${CMAKE_CXX_COMPILER} NAME)
  string(REGEX MATCH "^[0-9]+" gcc_major "${CMAKE_CXX_COMPILER_VERSION}")
  set(ZARIDERE_README_RUNTIME_FILES
"bin\\libstdc++-6.dll     the C++ runtime of mingw-w64's g++ (see below)
bin\\libgcc_s_dw2-1.dll
bin\\libwinpthread-1.dll
licenses\\               their licences: GCC's (gcc-runtime.txt, GPL-3.txt)
                        and mingw-w64's (mingw-w64.txt)
")
  set(ZARIDERE_README_CXX
"A C++ program built by mingw-w64's g++ without -static needs the C++
runtime of that g++ beside it, or it does not start (Windows names the
missing DLL; Wine exits with code 53). bin\\ holds the runtime of the
g++ this zip was built with, ${compiler} (GCC ${gcc_major}):
copy libstdc++-6.dll, libgcc_s_dw2-1.dll and libwinpthread-1.dll beside
a program that g++ built, with Zaridere.dll. A program built by another
g++ takes that g++'s own runtime DLLs, or needs none when linked with
-static. C programs and programs built by cl or clang-cl need none of
them.

libstdc++ and libgcc are under the GNU GPL version 3 with the GCC Runtime
Library Exception, which lets programs under any licence use and ship
them; libwinpthread is under the MIT licence (licenses\\).")
else()
  if(ZARIDERE_ZIP_CXX_RUNTIME)
    message(WARNING "the zip will have no C++ runtime DLLs; not found: "
                    "${runtime_missing} (ZARIDERE_ZIP_RUNTIME_LICENSES names "
                    "the licence texts)")
  endif()
  set(ZARIDERE_README_RUNTIME_FILES "")
  set(ZARIDERE_README_CXX
"A C++ program built by mingw-w64's g++ without -static needs the C++
runtime of that g++ beside it, or it does not start (Windows names the
missing DLL; Wine exits with code 53). Copy that g++'s runtime DLLs
(libstdc++-6.dll, libgcc_s_dw2-1.dll and, for its posix thread model,
libwinpthread-1.dll) beside the program, or link it with -static. C
programs and programs built by cl or clang-cl need none of them.")
endif()

configure_file(${PROJECT_SOURCE_DIR}/cmake/README-windows.txt.in
               ${PROJECT_BINARY_DIR}/README.txt @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION . COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt
        COMPONENT dev)
