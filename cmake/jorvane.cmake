# Helpers shared by the component CMakeLists files.

# jv_add_tests(<prefix> <dir> LIBS <libs...> [INCLUDES <dirs...>])
# Every <dir>/*_test.cpp becomes one GoogleTest executable <prefix>_<stem>
# registered with CTest under the same name.  Run one with
#   ctest --test-dir build/test -R <name>   or   build/test/.../<name> --gtest_filter=...
function(jv_add_tests prefix dir)
  cmake_parse_arguments(T "" "" "LIBS;INCLUDES" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(name ${prefix}_${stem})
    add_executable(${name} ${src})
    target_include_directories(${name} PRIVATE ${dir} ${T_INCLUDES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      ENVIRONMENT "JV_SOURCE_DIR=${CMAKE_SOURCE_DIR};JV_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()
