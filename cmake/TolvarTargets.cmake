# One folder is one library: tolvar_library() gathers the folder's sources (every *.cpp that is not a
# test) into a target named after the folder (base/json -> base_json), and its *_test.cpp files into one
# test executable <target>_test registered with CTest under the folder's label.
#
#   tolvar_library(DEPS <targets...> [TEST_DEPS <targets...>] [TEST_LAUNCHER <command...>]
#                  [CONCURRENCY | CONCURRENCY_TESTS <test files...>] [HEADER_ONLY] [TIMEOUT <s>])
#
# TEST_LAUNCHER is a command that runs the test executable (given as its last arguments), for tests that
# need a service started around them.
# CONCURRENCY marks the folder's tests as ones that also run under ThreadSanitizer (label "tsan").
# CONCURRENCY_TESTS does so for the named test files alone, where the folder's other tests run on one
# thread: the ThreadSanitizer build compiles only those into the folder's test executable.
# TIMEOUT is the limit of the folder's test executable in seconds (default TOLVAR_TEST_TIMEOUT): every
# test has one, so a test whose code under test blocks for ever fails instead of holding the suite.
include_guard(GLOBAL)

# The default limits, in seconds, generous for a sanitizer build on a loaded two-core machine.
set(TOLVAR_TEST_TIMEOUT 300 CACHE STRING "Time limit of a folder's test executable, in seconds")
set(TOLVAR_SCRIPT_TEST_TIMEOUT 600 CACHE STRING "Time limit of a script test, in seconds")

function(tolvar_folder_target out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  string(REPLACE "-" "_" name "${name}")
  set(${out} ${name} PARENT_SCOPE)
  set(${out}_label ${rel} PARENT_SCOPE)
endfunction()

function(tolvar_library)
  cmake_parse_arguments(ARG "CONCURRENCY;HEADER_ONLY" "TIMEOUT"
                        "DEPS;TEST_DEPS;TEST_ENV;TEST_LAUNCHER;CONCURRENCY_TESTS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT ${TOLVAR_TEST_TIMEOUT})
  endif()
  tolvar_folder_target(target)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp
                                    ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()

  if(sources AND NOT ARG_HEADER_ONLY)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  if(NOT TOLVAR_BUILD_TESTS OR NOT tests)
    return()
  endif()
  if(ARG_CONCURRENCY_TESTS)
    set(ARG_CONCURRENCY TRUE)
    list(TRANSFORM ARG_CONCURRENCY_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    foreach(file IN LISTS ARG_CONCURRENCY_TESTS)
      if(NOT file IN_LIST tests)
        message(FATAL_ERROR "CONCURRENCY_TESTS: ${file} is not a test file of ${target_label}")
      endif()
    endforeach()
    if(TOLVAR_SANITIZE STREQUAL "thread")
      set(tests ${ARG_CONCURRENCY_TESTS})
    endif()
  endif()
  set(exclude "")
  if(TOLVAR_SANITIZE STREQUAL "thread" AND NOT ARG_CONCURRENCY)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  add_executable(${target}_test ${exclude} ${tests})
  # The layer check lets a unit test link testing/ besides the folders its library may link.
  set_target_properties(${target}_test PROPERTIES TOLVAR_UNIT_TEST ON)
  target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
  if(TARGET testing_matchers)
    target_link_libraries(${target}_test PRIVATE testing_matchers)
  endif()
  if(exclude)
    return()
  endif()
  set(labels ${target_label})
  if(ARG_CONCURRENCY)
    list(APPEND labels tsan)
    tolvar_tsan_test(${target}_test)
  endif()
  add_test(NAME ${target} COMMAND ${ARG_TEST_LAUNCHER} $<TARGET_FILE:${target}_test>
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${target} PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "TOLVAR_SOURCE_DIR=${CMAKE_SOURCE_DIR};TOLVAR_BUILD_DIR=${CMAKE_BINARY_DIR};${ARG_TEST_ENV}")
endfunction()

# Marks a test executable as one that also runs under ThreadSanitizer (CTest label "tsan" is set by
# the caller): the target `tsan_tests` builds exactly these, so a TSan build compiles nothing else.
function(tolvar_tsan_test target)
  if(NOT TARGET tsan_tests)
    add_custom_target(tsan_tests)
  endif()
  add_dependencies(tsan_tests ${target})
endfunction()

# A test that is a script (Python or shell) run from the source tree with the build folder at hand.
#   tolvar_script_test(NAME <name> COMMAND <cmd...> [LABELS <labels>] [DEPENDS <targets>] [TIMEOUT <s>])
# TIMEOUT is its limit in seconds (default TOLVAR_SCRIPT_TEST_TIMEOUT), which the script finds in
# TOLVAR_TIME_LIMIT (to say where it hangs before CTest kills it).
function(tolvar_script_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "COMMAND;LABELS;DEPENDS" ${ARGN})
  if(NOT TOLVAR_BUILD_TESTS OR TOLVAR_SANITIZE STREQUAL "thread")
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT ${TOLVAR_SCRIPT_TEST_TIMEOUT})
  endif()
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_COMMAND} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "TOLVAR_SOURCE_DIR=${CMAKE_SOURCE_DIR};TOLVAR_BUILD_DIR=${CMAKE_BINARY_DIR};TOLVAR_TIME_LIMIT=${ARG_TIMEOUT}")
endfunction()

# Precompiled headers. Nearly every translation unit includes the standard library's containers,
# nlohmann::json (through base/json/value.h) and fmt, and every test GoogleTest and gMock; parsing
# them costs seconds per file, so they are compiled once per build and loaded by every target that
# links fmt: one header for libraries and programs, one with gMock for tests (REUSE_FROM, so each is
# built once). GCC takes a precompiled header only where it was built with the same macros, so a
# target without fmt (base/text, base/uuid) parses its few headers itself; -Winvalid-pch, which CMake
# adds, says so should a target ever fail to match. Configure with
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON to check that every file includes what it uses.
#
# Called once, at the end of the top-level CMakeLists.txt, when every target exists.
function(tolvar_precompile_headers)
  set(common <algorithm> <chrono> <expected> <filesystem> <functional> <map> <memory> <mutex>
             <optional> <ranges> <span> <sstream> <string> <string_view> <variant> <vector>
             <nlohmann/json.hpp> <fmt/format.h>)
  set(stub ${CMAKE_BINARY_DIR}/tolvar_pch.cpp)
  file(CONFIGURE OUTPUT ${stub} CONTENT "// The translation unit that carries a precompiled header.\n")
  add_library(tolvar_pch OBJECT ${stub})
  target_link_libraries(tolvar_pch PRIVATE fmt::fmt)
  target_precompile_headers(tolvar_pch PRIVATE ${common})
  if(TOLVAR_BUILD_TESTS)
    add_library(tolvar_test_pch OBJECT ${stub})
    target_link_libraries(tolvar_test_pch PRIVATE fmt::fmt GTest::gmock)
    target_precompile_headers(tolvar_test_pch PRIVATE ${common} <gmock/gmock.h> <gtest/gtest.h>)
  endif()

  _tolvar_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       OR target MATCHES "^tolvar_(test_)?pch$")
      continue()
    endif()
    _tolvar_links(${target} fmt::fmt with_fmt)
    if(NOT with_fmt)
      continue()
    endif()
    _tolvar_links(${target} GTest::gtest with_gtest)
    if(with_gtest AND TOLVAR_BUILD_TESTS)
      target_precompile_headers(${target} REUSE_FROM tolvar_test_pch)
    else()
      target_precompile_headers(${target} REUSE_FROM tolvar_pch)
    endif()
  endforeach()
endfunction()

# Every target defined in `dir` and the folders below it.
function(_tolvar_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _tolvar_targets_below(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Whether `target` links `wanted`, directly or through the libraries it links.
function(_tolvar_links target wanted out)
  get_property(known GLOBAL PROPERTY _tolvar_links_${target}_${wanted} SET)
  if(known)
    get_property(result GLOBAL PROPERTY _tolvar_links_${target}_${wanted})
    set(${out} ${result} PARENT_SCOPE)
    return()
  endif()
  set(result FALSE)
  _tolvar_direct_links(${target} deps)
  foreach(dep IN LISTS deps)
    if(dep STREQUAL wanted)
      set(result TRUE)
    elseif(TARGET ${dep})
      get_target_property(aliased ${dep} ALIASED_TARGET)
      if(aliased STREQUAL wanted)
        set(result TRUE)
      elseif(NOT dep STREQUAL target)
        _tolvar_links(${dep} ${wanted} result)
      endif()
    endif()
    if(result)
      break()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY _tolvar_links_${target}_${wanted} ${result})
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# What `target` itself links, for its own build and for its users (LINK_LIBRARIES and
# INTERFACE_LINK_LIBRARIES), with $<LINK_ONLY:…> unwrapped; not what those link in turn.
function(_tolvar_direct_links target out)
  get_target_property(type ${target} TYPE)
  get_target_property(imported ${target} IMPORTED)
  set(deps "")
  if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT imported)
    get_target_property(direct ${target} LINK_LIBRARIES)
    if(direct)
      list(APPEND deps ${direct})
    endif()
  endif()
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  if(interface)
    list(APPEND deps ${interface})
  endif()
  list(TRANSFORM deps REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1")
  list(REMOVE_DUPLICATES deps)
  set(${out} ${deps} PARENT_SCOPE)
endfunction()
