# The layer order of the folders, checked: a folder's targets may link only targets of the folders listed
# before it (and of their own folder), never of one listed after it. Imported targets (packages) and the
# top-level helpers (testing_matchers, the precompiled headers) belong to no folder and are not checked.
# A folder's unit tests (the <target>_test executable of tolvar_library) may link testing/ as well.
#
#   tolvar_check_layers(<folder>...)
#
# Called once, at the end of the top-level CMakeLists.txt, with the list the folders were added in. It
# reads each target's own links (LINK_LIBRARIES, INTERFACE_LINK_LIBRARIES), not the transitive closure:
# every edge is checked where it is made. Configure fails on the first folder with an offending edge,
# naming every such edge of that folder.
include_guard(GLOBAL)
include(TolvarTargets)

# The folder every test may reach below its own.
set(TOLVAR_TEST_SUPPORT_FOLDER testing)

function(tolvar_check_layers)
  set(folders ${ARGN})
  # Which folder each target belongs to, and each folder's place in the list.
  set(index 0)
  foreach(folder IN LISTS folders)
    get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR}/${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      set(_folder_of_${target} ${folder})
    endforeach()
    set(_place_of_${folder} ${index})
    set(_targets_of_${folder} ${targets})
    math(EXPR index "${index} + 1")
  endforeach()

  foreach(folder IN LISTS folders)
    set(offending "")
    foreach(target IN LISTS _targets_of_${folder})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "UTILITY")
        continue()
      endif()
      get_target_property(is_test ${target} TOLVAR_UNIT_TEST)
      _tolvar_direct_links(${target} links)
      foreach(dep IN LISTS links)
        if(NOT TARGET ${dep})
          continue()
        endif()
        get_target_property(imported ${dep} IMPORTED)
        if(imported)
          continue()
        endif()
        get_target_property(aliased ${dep} ALIASED_TARGET)
        if(aliased)
          set(dep ${aliased})
        endif()
        set(dep_folder "${_folder_of_${dep}}")
        if(dep_folder STREQUAL "" OR dep_folder STREQUAL folder)
          continue()
        endif()
        if(is_test AND dep_folder STREQUAL TOLVAR_TEST_SUPPORT_FOLDER)
          continue()
        endif()
        if(_place_of_${dep_folder} GREATER _place_of_${folder})
          list(APPEND offending "  ${target} (${folder}/) links ${dep} (${dep_folder}/)")
        endif()
      endforeach()
    endforeach()
    if(offending)
      list(JOIN offending "\n" offending)
      message(FATAL_ERROR "layer order: ${folder}/ links folders listed after it in TOLVAR_FOLDERS "
                          "(a folder may link only the folders before it):\n${offending}")
    endif()
  endforeach()
endfunction()
