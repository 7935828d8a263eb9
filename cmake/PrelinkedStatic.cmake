# sonmark_add_prelinked_static(<name> OUTPUT_NAME <n> SOURCES_TARGET <object lib>
#                              LIBRARIES <static libs...> KEEP <symbol list file>)
#
# Builds lib<n>.a holding one relocatable object: the object library and the
# static libraries partially linked together, then every global symbol except
# those listed in KEEP made local. Linked into a shared object, it adds exactly
# those symbols to the exports, whatever the host's visibility settings.
function(sonmark_add_prelinked_static name)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME;SOURCES_TARGET;KEEP" "LIBRARIES" ${ARGN})
  find_program(SONMARK_LD NAMES ld REQUIRED)
  find_program(SONMARK_OBJCOPY NAMES objcopy REQUIRED)
  set(archives "")
  foreach(lib ${ARG_LIBRARIES})
    list(APPEND archives $<TARGET_FILE:${lib}>)
  endforeach()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir)
  set(combined ${dir}/combined.o)
  set(object ${dir}/${ARG_OUTPUT_NAME}.o)
  set(archive ${CMAKE_CURRENT_BINARY_DIR}/lib${ARG_OUTPUT_NAME}.a)
  add_custom_command(OUTPUT ${archive}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${SONMARK_LD} -r -o ${combined} $<TARGET_OBJECTS:${ARG_SOURCES_TARGET}>
            --whole-archive ${archives} --no-whole-archive
    COMMAND ${SONMARK_OBJCOPY} --keep-global-symbols=${ARG_KEEP} ${combined} ${object}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${archive}
    COMMAND ${CMAKE_AR} rcs ${archive} ${object}
    DEPENDS ${ARG_SOURCES_TARGET} ${ARG_LIBRARIES} ${ARG_KEEP} $<TARGET_OBJECTS:${ARG_SOURCES_TARGET}>
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${archive})
  set_property(TARGET ${name} PROPERTY ARCHIVE_PATH ${archive})
  install(FILES ${archive} DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()
