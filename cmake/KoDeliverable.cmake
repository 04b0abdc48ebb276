# Deliverables: the shared libraries and programs that ship, assembled from
# the subsystem libraries.
#
#   ko_deliverable_library(<name> EXPORTS <list file> LIBS <libs...>
#                          [SOURCES <files...>] [TEST_ONLY])
#       lib<name>.so with every object of LIBS kept (whole archive), so a
#       function is exported whether or not the library itself calls it. It
#       exports exactly the names in the list file (one linker symbol name a
#       line, mangled for C++, '#' starts a comment) and binds its own calls
#       inside itself (-Bsymbolic): a deliverable loaded beside another one
#       that carries its own runtime copy never calls into the other's copy.
#       With tests on, CTest test exports.<name> checks the exported names
#       against the list both ways.
#
#   ko_deliverable_program(<name> SOURCES <files...> LIBS <libs...> [TEST_ONLY])
#       A program; it exports nothing, so the libraries it loads keep their
#       own runtime state too.
#
# Both install into KO_INSTALL_DIR. TEST_ONLY targets install only with
# `cmake --install <build> --component ko_test_only`, never by default.

set(KO_CHECK_EXPORTS ${CMAKE_CURRENT_LIST_DIR}/check_exports.sh)

function(_ko_deliverable_install name test_only)
  if(test_only)
    install(TARGETS ${name} DESTINATION ${KO_INSTALL_DIR} COMPONENT ko_test_only EXCLUDE_FROM_ALL)
  else()
    install(TARGETS ${name} DESTINATION ${KO_INSTALL_DIR} COMPONENT deliverables)
  endif()
endfunction()

function(ko_deliverable_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "TEST_ONLY" "EXPORTS" "LIBS;SOURCES")
  if(NOT arg_EXPORTS OR NOT arg_LIBS)
    message(FATAL_ERROR "ko_deliverable_library(${name}): EXPORTS and LIBS are required")
  endif()
  get_filename_component(_list ${arg_EXPORTS} ABSOLUTE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_list})

  # The version script made from the list: listed names global, all else local.
  file(STRINGS ${_list} _lines)
  set(_globals "")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "#.*" "" _line "${_line}")
    string(STRIP "${_line}" _line)
    if(_line)
      string(APPEND _globals "    ${_line};\n")
    endif()
  endforeach()
  if(NOT _globals)
    message(FATAL_ERROR "ko_deliverable_library(${name}): ${_list} names no export")
  endif()
  set(_map ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  file(CONFIGURE OUTPUT ${_map} CONTENT "{\n  global:\n${_globals}  local:\n    *;\n};\n")

  set(_srcs ${arg_SOURCES})
  if(NOT _srcs)
    # A deliverable made only of subsystem libraries still needs one source.
    set(_srcs ${CMAKE_CURRENT_BINARY_DIR}/${name}_assembly.c)
    file(CONFIGURE OUTPUT ${_srcs} CONTENT "/* ${name}: assembled from subsystem libraries only. */\n")
  endif()
  add_library(${name} SHARED ${_srcs})
  # Every member of the listed archives goes in; the libraries linked again
  # after that bring their own dependencies (OpenSSL, libusb...).
  # (A subsystem not written yet is an interface library: nothing to keep.)
  set(_whole "")
  foreach(_lib IN LISTS arg_LIBS)
    if(TARGET ${_lib})
      get_target_property(_type ${_lib} TYPE)
      if(_type STREQUAL "STATIC_LIBRARY")
        string(APPEND _whole " $<TARGET_FILE:${_lib}>")
      endif()
    endif()
  endforeach()
  if(_whole)
    target_link_options(${name} PRIVATE "SHELL:-Wl,--whole-archive${_whole} -Wl,--no-whole-archive")
  endif()
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
  target_link_options(${name} PRIVATE -Wl,--version-script=${_map} -Wl,-Bsymbolic)
  if(NOT KO_FUZZ) # clang leaves the sanitizer runtime of a shared library to the program
    # Every dependency resolved at link time, not at the first dlopen.
    target_link_options(${name} PRIVATE -Wl,-z,defs)
  endif()
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${_map})

  if(KO_BUILD_TESTS)
    add_test(NAME exports.${name} COMMAND bash ${KO_CHECK_EXPORTS} $<TARGET_FILE:${name}> ${_list})
  endif()
  _ko_deliverable_install(${name} "${arg_TEST_ONLY}")
endfunction()

function(ko_deliverable_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "TEST_ONLY" "" "LIBS;SOURCES")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "ko_deliverable_program(${name}): SOURCES are required")
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
  # No symbol of the subsystem libraries enters the program's dynamic table.
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
  _ko_deliverable_install(${name} "${arg_TEST_ONLY}")
endfunction()

# The files of a program's res/ folder beside it: copied into the build
# tree's bin/res/ by the target <name>_res (which the program depends on)
# and installed into the install directory's res/.
function(ko_deliverable_resources name dir)
  file(GLOB _res CONFIGURE_DEPENDS ${dir}/*)
  set(_res_out "")
  foreach(_f ${_res})
    get_filename_component(_n ${_f} NAME)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/bin/res/${_n}
                       COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_f} ${CMAKE_BINARY_DIR}/bin/res/${_n}
                       DEPENDS ${_f} VERBATIM)
    list(APPEND _res_out ${CMAKE_BINARY_DIR}/bin/res/${_n})
  endforeach()
  add_custom_target(${name}_res ALL DEPENDS ${_res_out})
  add_dependencies(${name} ${name}_res)
  install(FILES ${_res} DESTINATION ${KO_INSTALL_DIR}res COMPONENT deliverables)
endfunction()
