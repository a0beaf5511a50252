# Every executable of the sanitizer build carries the runtime options and the leak suppressions itself,
# so a test, a program started by a test, or one run by hand is checked the same way without any
# environment variable.
function(pelso_collect_executables dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(_found)
  foreach(_target IN LISTS _targets)
    get_target_property(_type ${_target} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      list(APPEND _found ${_target})
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    pelso_collect_executables(${_sub} _more)
    list(APPEND _found ${_more})
  endforeach()
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

pelso_collect_executables(${CMAKE_SOURCE_DIR} _pelso_executables)
foreach(_target IN LISTS _pelso_executables)
  target_sources(${_target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/sanitizer_defaults.cpp
                                    ${CMAKE_SOURCE_DIR}/cmake/lsan_suppressions.cpp)
endforeach()
