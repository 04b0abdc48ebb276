# Copies of targets built without the sanitizers, for the few tests that
# fork while other threads of the test process run. The sanitizers'
# allocator of this tool chain has no fork handlers: a child forked while
# another thread holds one of its locks waits for that lock for ever. The C
# library's allocator takes its locks around a fork, so these tests run
# sound in a build without the sanitizers.
#
#   ko_unsanitized_copies(<out-var> <target>...)
#       Sets <out-var> to the targets to use in place of the given ones.
#       With the sanitizers on, a copy of each (<target>_unsanitized): its
#       sources, include directories, definitions and options less the
#       sanitizers' flags, linking the copies of the others given. A library
#       of this tree that an original links and that is not given lends the
#       copy its headers and definitions only: its code must not be needed
#       (the link says so). Copies are compiled one object a source, as the
#       originals are. Without the sanitizers, the targets themselves.
#
#   ko_unsanitized_program(<target>)
#       Takes the sanitizers' flags off a target made of test sources.

function(ko_unsanitized_program target)
  foreach(_prop COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(_opts ${target} ${_prop})
    if(_opts)
      list(REMOVE_ITEM _opts ${KO_SANITIZER_COMPILE_FLAGS} ${KO_SANITIZER_LINK_FLAGS})
      set_property(TARGET ${target} PROPERTY ${_prop} "${_opts}")
    endif()
  endforeach()
endfunction()

# The links of an original, pointed at the copies.
function(_ko_unsanitized_links copy original copied)
  foreach(_prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    set(_usage "")
    if(_prop STREQUAL "INTERFACE_LINK_LIBRARIES")
      set(_usage INTERFACE_)
    endif()
    get_target_property(_items ${original} ${_prop})
    if(NOT _items)
      set(_items "")
    endif()
    set(_links "")
    foreach(_item IN LISTS _items)
      set(_name "${_item}")
      set(_link_only FALSE)
      if(_item MATCHES "^\\$<LINK_ONLY:([^>]+)>$")
        set(_name "${CMAKE_MATCH_1}")
        set(_link_only TRUE)
      endif()
      if(_name MATCHES "^::@")
        continue() # target_link_libraries' marks of the calling directory
      endif()
      if(_name IN_LIST copied)
        set(_name ${_name}_unsanitized)
      elseif(TARGET ${_name})
        get_target_property(_imported ${_name} IMPORTED)
        if(NOT _imported)
          if(NOT _link_only)
            set_property(TARGET ${copy} APPEND PROPERTY ${_usage}INCLUDE_DIRECTORIES
                         "$<TARGET_PROPERTY:${_name},INTERFACE_INCLUDE_DIRECTORIES>")
            set_property(TARGET ${copy} APPEND PROPERTY ${_usage}COMPILE_DEFINITIONS
                         "$<TARGET_PROPERTY:${_name},INTERFACE_COMPILE_DEFINITIONS>")
          endif()
          continue()
        endif()
      endif()
      if(_link_only)
        set(_name "$<LINK_ONLY:${_name}>")
      endif()
      list(APPEND _links "${_name}")
    endforeach()
    set_property(TARGET ${copy} PROPERTY ${_prop} "${_links}")
  endforeach()
endfunction()

function(ko_unsanitized_copies out)
  if(NOT KO_SANITIZER_COMPILE_FLAGS AND NOT KO_SANITIZER_LINK_FLAGS)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(_copies "")
  foreach(_t IN LISTS ARGN)
    set(_copy ${_t}_unsanitized)
    list(APPEND _copies ${_copy})
    if(TARGET ${_copy})
      continue()
    endif()
    get_target_property(_type ${_t} TYPE)
    get_target_property(_dir ${_t} SOURCE_DIR)
    get_target_property(_srcs ${_t} SOURCES)
    set(_abs "")
    foreach(_s IN LISTS _srcs)
      if(NOT IS_ABSOLUTE "${_s}" AND NOT _s MATCHES "^\\$<")
        set(_s "${_dir}/${_s}")
      endif()
      list(APPEND _abs "${_s}")
    endforeach()
    if(_type STREQUAL "STATIC_LIBRARY")
      add_library(${_copy} STATIC ${_abs})
    elseif(_type STREQUAL "SHARED_LIBRARY")
      add_library(${_copy} SHARED ${_abs})
    else()
      message(FATAL_ERROR "ko_unsanitized_copies: no copy of ${_t}, a ${_type}")
    endif()
    foreach(_prop INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS
                  INTERFACE_COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_OPTIONS)
      get_target_property(_v ${_t} ${_prop})
      if(NOT _v)
        set(_v "")
      endif()
      set_property(TARGET ${_copy} PROPERTY ${_prop} "${_v}")
    endforeach()
    _ko_unsanitized_links(${_copy} ${_t} "${ARGN}")
    set_target_properties(${_copy} PROPERTIES UNITY_BUILD OFF)
    ko_unsanitized_program(${_copy})
  endforeach()
  set(${out} ${_copies} PARENT_SCOPE)
endfunction()
