# vw_seconds_setting(NAME DEFAULT DOC SOURCE): a length in whole seconds that the build may change, a
# cache setting NAME (checked) that the one source file SOURCE of the calling folder sees as the
# macro NAME.
function(vw_seconds_setting name default doc source)
  set(${name} ${default} CACHE STRING "${doc}")
  if(NOT ${name} MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "${name} must be a whole number of seconds above 0, got '${${name}}'")
  endif()
  set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/${source} APPEND PROPERTY COMPILE_DEFINITIONS ${name}=${${name}})
endfunction()
