# tarnelo_library(<name> [NAMESPACE_DIR <dir>] DEPS <targets...> [TEST_DEPS <targets...>])
#
# Declares the library of the current folder: sources from src/*.cpp, public
# headers under include/, and one test executable <name>_tests from
# tests/*_test.cpp (when there are any), registered with CTest.
function(tarnelo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(_tests)
    tarnelo_test(${name}_tests SOURCES ${_tests} DEPS ${name} ${ARG_TEST_DEPS})
    target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
endfunction()

# tarnelo_test(<name> SOURCES <files...> DEPS <targets...>)
function(tarnelo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    TARNELO_SHARED_TESTDATA="${TARNELO_SHARED_TESTDATA}"
    TARNELO_BUILD_DIR="${CMAKE_BINARY_DIR}"
    TARNELO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# One precompiled header for the C++ targets, in two builds: position-
# independent for the libraries, PIE for the executables (the compiler takes a
# header only when it was built with the same code model). Each target building
# its own copy of the same text cost about 100 MB of disk and a few seconds of
# compile per target, 7 GB over the build. Targets that precompile headers of
# their own keep theirs; sources built for other instruction sets skip it.
function(tarnelo_share_precompiled_header)
  set(_headers <nlohmann/json.hpp> <tl/expected.hpp> <string> <string_view> <vector> <optional> <variant>
               <functional>)
  add_library(tarnelo_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  add_library(tarnelo_pch_exe OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  add_library(tarnelo_pch_test OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  set_target_properties(tarnelo_pch_exe tarnelo_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(tarnelo_pch_exe PRIVATE -fPIE)
  # The test programs' own sources (not the libraries they test) are built
  # with TARNELO_TEST_OPTIMIZE: they are half of the build's compile time,
  # and at -O2 most of theirs went to the optimiser (-Og: 44% less). Their
  # header is built at the same level, which any level (-O0 too) can take.
  separate_arguments(_test_opt UNIX_COMMAND "${TARNELO_TEST_OPTIMIZE}")
  target_compile_options(tarnelo_pch_test PRIVATE -fPIE ${_test_opt})
  foreach(_p tarnelo_pch tarnelo_pch_exe tarnelo_pch_test)
    target_link_libraries(${_p} PRIVATE nlohmann_json::nlohmann_json)
    target_precompile_headers(${_p} PRIVATE ${_headers})
  endforeach()
  # The test frameworks too: every test source includes them, and parsed
  # first they stay clear of a using-directive of a test built before them in
  # the same batch (where `testing` may name one of ours).
  target_link_libraries(tarnelo_pch_test PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(tarnelo_pch_test PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  set(_dirs ${CMAKE_SOURCE_DIR})
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_subdirs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t IN LISTS _targets)
      get_target_property(_type ${_t} TYPE)
      if(NOT _type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
         OR _t MATCHES "^tarnelo_pch")
        continue()
      endif()
      get_target_property(_own ${_t} PRECOMPILE_HEADERS)
      get_target_property(_srcs ${_t} SOURCES)
      set(_cxx FALSE)
      foreach(_s IN LISTS _srcs)
        if(_s MATCHES "\\.(cpp|cc|cxx)$")
          set(_cxx TRUE)
          break()
        endif()
      endforeach()
      set(_test_exe FALSE)
      if(_type STREQUAL "EXECUTABLE" AND _t MATCHES "_tests$" AND _test_opt)
        set(_test_exe TRUE)
        target_compile_options(${_t} PRIVATE ${_test_opt})
      endif()
      if(_cxx AND NOT _own)
        if(_test_exe)
          target_precompile_headers(${_t} REUSE_FROM tarnelo_pch_test)
        elseif(_type STREQUAL "EXECUTABLE")
          target_precompile_headers(${_t} REUSE_FROM tarnelo_pch_exe)
        else()
          target_precompile_headers(${_t} REUSE_FROM tarnelo_pch)
        endif()
      endif()
    endforeach()
  endwhile()
endfunction()

# platform/ is the bottom layer: its libraries link (and so see the headers
# of) nothing from libs/, app/ or tests/. Checked over every target a platform
# library reaches through its link libraries, so a dependency that would
# bring such an include path fails the configure step.
function(tarnelo_check_platform_layer)
  get_property(_dirs DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  foreach(_dir IN LISTS _dirs)
    if(NOT _dir MATCHES "^${CMAKE_SOURCE_DIR}/platform/")
      continue()
    endif()
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t IN LISTS _targets)
      get_target_property(_type ${_t} TYPE)
      if(NOT _type STREQUAL "STATIC_LIBRARY")
        continue()
      endif()
      set(_seen "")
      set(_todo ${_t})
      while(_todo)
        list(POP_FRONT _todo _cur)
        if(_cur IN_LIST _seen OR NOT TARGET ${_cur})
          continue()
        endif()
        list(APPEND _seen ${_cur})
        get_target_property(_imported ${_cur} IMPORTED)
        if(_imported)
          continue()
        endif()
        get_target_property(_src ${_cur} SOURCE_DIR)
        if(NOT _src MATCHES "^${CMAKE_SOURCE_DIR}/platform/")
          message(FATAL_ERROR "${_t} (platform/) reaches ${_cur} in ${_src}: platform libraries depend only on platform/")
        endif()
        get_target_property(_links ${_cur} LINK_LIBRARIES)
        get_target_property(_ilinks ${_cur} INTERFACE_LINK_LIBRARIES)
        foreach(_l IN LISTS _links _ilinks)
          if(_l AND NOT _l MATCHES "NOTFOUND$" AND NOT _l MATCHES "^\\$<")
            list(APPEND _todo ${_l})
          endif()
        endforeach()
      endwhile()
    endforeach()
  endforeach()
endfunction()
