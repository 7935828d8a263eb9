# The tools' optional parts as modules: shared objects loaded on first use
# (index/module_loader.h), kept together in one directory of the build tree
# and installed in lib/sonmark. Every program of the build tree finds them
# through its build run path; installed programs through $ORIGIN/../lib/sonmark.
include(GNUInstallDirs)
set(SONMARK_MODULE_BUILD_DIR ${PROJECT_BINARY_DIR}/modules)
set(SONMARK_MODULE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/sonmark)
list(APPEND CMAKE_BUILD_RPATH ${SONMARK_MODULE_BUILD_DIR})

# sonmark_add_module(TARGET FILE_NAME SOURCES...): the module FILE_NAME.so,
# exporting only its entry function.
function(sonmark_add_module target file_name)
  add_library(${target} MODULE ${ARGN})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ${file_name}
    LIBRARY_OUTPUT_DIRECTORY ${SONMARK_MODULE_BUILD_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    INSTALL_RPATH "$ORIGIN/..")
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined)
  install(TARGETS ${target} LIBRARY DESTINATION ${SONMARK_MODULE_INSTALL_DIR})
endfunction()
