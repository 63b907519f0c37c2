# Helpers shared by the component CMakeLists files.

set(JV_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# The test programs' own sources: in a Debug tree they are compiled
# without optimisation (half the compile time of -O1 under the
# sanitizers, which stay on); the libraries and binaries they test keep
# the tree's flags.
#
# GoogleTest's headers are compiled once for every test program: each
# test's C++ sources start from the headers that jv_test_pch, a program
# without tests of the same flags, precompiled.  g++ ignores a precompiled
# header made with other optimisation or without a macro its user defines:
# RE2's users get -pthread (_REENTRANT) from its pkg-config file, so the
# header and every test program are compiled with it.
set(JV_TEST_FLAGS -pthread $<$<CONFIG:Debug>:-O0>)
function(_jv_test_pch)
  if(TARGET jv_test_pch)
    return()
  endif()
  add_executable(jv_test_pch ${JV_CMAKE_DIR}/jv_test_pch.cpp)
  target_compile_options(jv_test_pch PRIVATE ${JV_TEST_FLAGS})
  target_link_libraries(jv_test_pch PRIVATE GTest::gmock GTest::gtest GTest::gtest_main)
  target_precompile_headers(jv_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# C sources that a directory added to a test program later go without.
function(_jv_test_pch_c_sources target)
  get_target_property(sources ${target} SOURCES)
  foreach(src ${sources})
    if(src MATCHES "\\.c$")
      set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# jv_add_tests(<prefix> <dir> LIBS <libs...> [INCLUDES <dirs...>])
# Every <dir>/*_test.cpp becomes one GoogleTest executable <prefix>_<stem>
# registered with CTest under the same name.  Run one with
#   ctest --test-dir build/test -R <name>   or   build/test/.../<name> --gtest_filter=...
function(jv_add_tests prefix dir)
  cmake_parse_arguments(T "" "" "LIBS;INCLUDES" ${ARGN})
  _jv_test_pch()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(name ${prefix}_${stem})
    add_executable(${name} ${src})
    target_precompile_headers(${name} REUSE_FROM jv_test_pch)
    target_compile_options(${name} PRIVATE ${JV_TEST_FLAGS})
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _jv_test_pch_c_sources ${name})")
    target_include_directories(${name} PRIVATE ${dir} ${T_INCLUDES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      ENVIRONMENT "JV_SOURCE_DIR=${CMAKE_SOURCE_DIR};JV_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()
