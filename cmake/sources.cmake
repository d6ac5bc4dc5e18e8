# Each module folder's sources are found by name, so adding a file to a
# module needs no edit here: foo.cc is library code, foo_test.cc a test.
set(ZARIDERE_MODULES api store profile codec report common)

function(zaridere_module_sources out module)
  file(GLOB all CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${module}/*.cc)
  list(FILTER all EXCLUDE REGEX "_test\\.cc$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

function(zaridere_module_tests out module)
  file(GLOB all CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${module}/*_test.cc)
  set(${out} ${all} PARENT_SCOPE)
endfunction()
