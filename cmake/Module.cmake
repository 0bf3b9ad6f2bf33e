# ostv_module(<name> [DEPS <targets>...] [PUBLIC_DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Declares the static library of the folder it is called from: every *.cpp there except tests
# (*_test.cpp), fuzz targets (*_fuzzer.cpp) and benchmarks (*_bench.cpp). The tests of the folder
# become one GoogleTest executable, <name>_tests, registered with CTest. Each library joins the
# global property OSTV_MODULES_<subsystem> so that the subsystem's umbrella target can link them.
#
# Libraries of one subsystem may depend on each other in a cycle; CMake repeats static libraries
# on the link line as needed.
function(ostv_module name)
  cmake_parse_arguments(M "" "SUBSYSTEM" "DEPS;PUBLIC_DEPS;TEST_DEPS;SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER sources EXCLUDE REGEX "_(test|fuzzer|bench)\\.cpp$")
  list(APPEND sources ${M_SOURCES})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)

  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC Threads::Threads ${M_PUBLIC_DEPS} PRIVATE ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE Threads::Threads ${M_PUBLIC_DEPS} ${M_DEPS})
  endif()

  if(M_SUBSYSTEM)
    set_property(GLOBAL APPEND PROPERTY OSTV_MODULES_${M_SUBSYSTEM} ${name})
  endif()

  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${M_DEPS} ${M_PUBLIC_DEPS} ${M_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    # Tests run from a folder of their own so nothing they write lands in the source tree.
    gtest_discover_tests(${name}_tests
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/test-work
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${name} TIMEOUT 300)
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/test-work)
  endif()
endfunction()

# ostv_subsystem(<name>): the umbrella target of a subsystem folder, linking every module that
# declared SUBSYSTEM <name>. Call it after the folder's add_subdirectory() calls.
function(ostv_subsystem name)
  get_property(mods GLOBAL PROPERTY OSTV_MODULES_${name})
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${mods})
endfunction()

# Adds every immediate child folder of the current folder that has a CMakeLists.txt.
macro(ostv_add_child_folders)
  file(GLOB _children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(_child ${_children})
    get_filename_component(_dir ${_child} DIRECTORY)
    add_subdirectory(${_dir})
  endforeach()
endmacro()
