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
