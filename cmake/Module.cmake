# Modules: one static library a folder, declared with ostv_module(), and the rules the build
# keeps between them.
#
# Rule (checked by ostv_check_modules(), called once after every folder is added): the declared
# dependencies (DEPS and PUBLIC_DEPS) between the project's modules form no cycle; a cycle fails
# the configure step and names its path.

# ostv_module(<name> [DEPS <targets>...] [PUBLIC_DEPS <targets>...] [TEST_DEPS <targets>...]
#             [SUBSYSTEM <subsystem>] [SOURCES <files>...])
#
# Declares the static library of the folder it is called from: every *.cpp there except tests
# (*_test.cpp), fuzz targets (*_fuzzer.cpp) and benchmarks (*_bench.cpp). The tests of the folder
# become one GoogleTest executable, <name>_tests, registered with CTest. Each library joins the
# global property OSTV_MODULES_<subsystem> so that the subsystem's umbrella target can link them.
# A folder without sources gives a header-only (INTERFACE) module.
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
    set(interface FALSE)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE Threads::Threads ${M_PUBLIC_DEPS} ${M_DEPS})
    set(interface TRUE)
  endif()

  if(M_SUBSYSTEM)
    set_property(GLOBAL APPEND PROPERTY OSTV_MODULES_${M_SUBSYSTEM} ${name})
  endif()

  set_property(GLOBAL APPEND PROPERTY OSTV_MODULE_NAMES ${name})
  set_property(GLOBAL PROPERTY OSTV_MODULE_${name}_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL PROPERTY OSTV_MODULE_${name}_DEPS ${M_DEPS})
  set_property(GLOBAL PROPERTY OSTV_MODULE_${name}_PUBLIC_DEPS ${M_PUBLIC_DEPS})
  set_property(GLOBAL PROPERTY OSTV_MODULE_${name}_TEST_DEPS ${M_TEST_DEPS})
  set_property(GLOBAL PROPERTY OSTV_MODULE_${name}_INTERFACE ${interface})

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
  set_property(GLOBAL APPEND PROPERTY OSTV_UMBRELLA_NAMES ${name})
  set_property(GLOBAL PROPERTY OSTV_UMBRELLA_${name}_MODULES ${mods})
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

# ---- The checks ------------------------------------------------------------------------------

# The project modules and umbrellas that `target` stands for in the module graph: itself when it
# is a module, the modules of an umbrella, nothing for any other target.
function(_ostv_graph_nodes target out)
  get_property(modules GLOBAL PROPERTY OSTV_MODULE_NAMES)
  get_property(umbrellas GLOBAL PROPERTY OSTV_UMBRELLA_NAMES)
  set(nodes "")
  if(target IN_LIST modules)
    set(nodes ${target})
  elseif(target IN_LIST umbrellas)
    get_property(nodes GLOBAL PROPERTY OSTV_UMBRELLA_${target}_MODULES)
  endif()
  set(${out} ${nodes} PARENT_SCOPE)
endfunction()

# The modules `module` depends on directly (DEPS and PUBLIC_DEPS, umbrellas expanded).
function(_ostv_module_edges module out)
  get_property(deps GLOBAL PROPERTY OSTV_MODULE_${module}_DEPS)
  get_property(public GLOBAL PROPERTY OSTV_MODULE_${module}_PUBLIC_DEPS)
  set(edges "")
  foreach(dep ${public} ${deps})
    _ostv_graph_nodes(${dep} nodes)
    list(APPEND edges ${nodes})
  endforeach()
  list(REMOVE_DUPLICATES edges)
  list(REMOVE_ITEM edges ${module})
  set(${out} ${edges} PARENT_SCOPE)
endfunction()

# Fails the configure step when the declared dependencies between modules form a cycle.
function(_ostv_check_cycles)
  get_property(modules GLOBAL PROPERTY OSTV_MODULE_NAMES)
  # Take away, round by round, every module whose dependencies are all taken away; whatever is
  # left depends on a cycle.
  set(left ${modules})
  foreach(module ${modules})
    _ostv_module_edges(${module} edges)
    set(edges_${module} ${edges})
  endforeach()
  set(progress TRUE)
  while(left AND progress)
    set(progress FALSE)
    set(kept "")
    foreach(module ${left})
      set(blocked FALSE)
      foreach(dep ${edges_${module}})
        if(dep IN_LIST left)
          set(blocked TRUE)
          break()
        endif()
      endforeach()
      if(blocked)
        list(APPEND kept ${module})
      else()
        set(progress TRUE)
      endif()
    endforeach()
    set(left ${kept})
  endwhile()
  if(NOT left)
    return()
  endif()
  # Walk from a module that is left along dependencies that are left until a module repeats.
  list(GET left 0 at)
  set(path ${at})
  while(TRUE)
    foreach(dep ${edges_${at}})
      if(dep IN_LIST left)
        set(at ${dep})
        break()
      endif()
    endforeach()
    list(FIND path ${at} seen)
    if(NOT seen EQUAL -1)
      list(SUBLIST path ${seen} -1 cycle)
      list(APPEND cycle ${at})
      list(JOIN cycle " -> " text)
      message(FATAL_ERROR "Module dependency cycle: ${text}\n"
              "Modules may not depend on each other in a circle; move the code to the module "
              "it belongs to, or give the lower module a registration point.")
    endif()
    list(APPEND path ${at})
  endwhile()
endfunction()

# Runs the checks: call once, after every folder has been added.
function(ostv_check_modules)
  _ostv_check_cycles()
endfunction()
