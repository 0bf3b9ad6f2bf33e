# Modules: one static library a folder, declared with ostv_module(), and the rules the build
# keeps between them.
#
# Rules (checked by ostv_check_modules(), called once after every folder is added):
# - The declared dependencies (DEPS and PUBLIC_DEPS) between the project's modules form no
#   cycle; a cycle fails the configure step and names its path.
# - Given the project's layers (lowest first), no module depends on a module of a higher layer;
#   such a dependency fails the configure step. A layer names folders from the project root:
#   top-level folders ("core") or folders below them ("bootstrapper/log"). A module belongs to
#   the layer naming the nearest folder that holds it, so a sub-folder can sit in a layer below
#   the rest of its top-level folder. Every module but the test-support ones belongs to a layer.
# - A module's files include only headers of modules it links: itself, a declared dependency,
#   or a module in the PUBLIC closure of a declared dependency. Its tests side (*_test.cpp,
#   *_test_support.h, *_fuzzer.cpp, *_bench.cpp and everything under testdata/) may also
#   include what the module's TEST_DEPS give. A header belongs to the module whose folder holds
#   it (the nearest folder that declares a module); generated headers (build/generated/<path>)
#   to the module that owns <path>'s folder. Includes are named from the project root; "../"
#   is refused. Quoted and angle-bracket includes are checked alike once their first folder is
#   one of the project's. Each module's check is a build step that runs again when its files
#   change.
# - A test-support module (ostv_module(... TEST_SUPPORT)) is linked by the tests' side only: no
#   library module and no program may depend on it, and it stands outside the layer order (it
#   may use the testing helpers beside the module it helps to test). The tests' side is every
#   executable built only from tests-side files (see above): the test executables, the fuzz
#   targets, the benchmarks and the helper programs under testdata/. A benchmark times code
#   against its peers and is never shipped, so it may link test-support modules as tests do.
#   Every other executable is a program (ostv_program() or a plain add_executable()).

set(OSTV_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# ostv_module(<name> [DEPS <targets>...] [PUBLIC_DEPS <targets>...] [TEST_DEPS <targets>...]
#             [SUBSYSTEM <subsystem>] [SOURCES <files>...] [FOLDERS <subfolders>...]
#             [TEST_SUPPORT])
#
# Declares the static library of the folder it is called from: every *.cpp there except tests
# (*_test.cpp), fuzz targets (*_fuzzer.cpp) and benchmarks (*_bench.cpp). FOLDERS names
# subfolders (without a module of their own) whose files join the module the same way, for a
# module whose parts call each other both ways. The tests of the folder (and of its FOLDERS)
# become one GoogleTest executable, <name>_tests, registered with CTest. Each library joins the
# global property OSTV_MODULES_<subsystem> so that the subsystem's umbrella target can link them.
# A folder without sources gives a header-only (INTERFACE) module.
function(ostv_module name)
  cmake_parse_arguments(M "TEST_SUPPORT" "SUBSYSTEM" "DEPS;PUBLIC_DEPS;TEST_DEPS;SOURCES;FOLDERS"
                        ${ARGN})
  set(sources "")
  set(tests "")
  set(folders ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(folder ${M_FOLDERS})
    list(APPEND folders ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
  endforeach()
  foreach(at ${folders})
    file(GLOB found CONFIGURE_DEPENDS ${at}/*.cpp ${at}/*.c)
    list(FILTER found EXCLUDE REGEX "_(test|fuzzer|bench)\\.cpp$")
    list(APPEND sources ${found})
    file(GLOB found CONFIGURE_DEPENDS ${at}/*_test.cpp)
    list(APPEND tests ${found})
  endforeach()
  list(APPEND sources ${M_SOURCES})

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
  set_property(GLOBAL PROPERTY OSTV_MODULE_${name}_TEST_SUPPORT ${M_TEST_SUPPORT})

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

# ostv_program(<name> SOURCES <files>... [DEPS <targets>...]): a program whose sources lie in a
# module's folder but are not part of the module. Its files are checked against what the
# program links (DEPS) instead of against the module.
function(ostv_program name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_DEPS})
  set(files "")
  foreach(source ${P_SOURCES})
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND files ${source})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY OSTV_PROGRAM_NAMES ${name})
  set_property(GLOBAL PROPERTY OSTV_PROGRAM_${name}_FILES ${files})
  set_property(GLOBAL PROPERTY OSTV_PROGRAM_${name}_DEPS ${P_DEPS})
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
      message(NOTICE "Module dependency cycle: ${text}")
      message(FATAL_ERROR "Modules may not depend on each other in a circle (see above): move "
              "the code to the module it belongs to, or give the lower module a registration "
              "point.")
    endif()
    list(APPEND path ${at})
  endwhile()
endfunction()

# `target` with the modules its PUBLIC side brings along, recursively (a header-only module
# passes on all its dependencies).
function(_ostv_public_closure targets out)
  set(result "")
  set(queue ${targets})
  while(queue)
    list(POP_FRONT queue target)
    _ostv_graph_nodes(${target} nodes)
    foreach(node ${nodes})
      if(node IN_LIST result)
        continue()
      endif()
      list(APPEND result ${node})
      get_property(public GLOBAL PROPERTY OSTV_MODULE_${node}_PUBLIC_DEPS)
      get_property(interface GLOBAL PROPERTY OSTV_MODULE_${node}_INTERFACE)
      list(APPEND queue ${public})
      if(interface)
        get_property(deps GLOBAL PROPERTY OSTV_MODULE_${node}_DEPS)
        list(APPEND queue ${deps})
      endif()
    endforeach()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Writes the check's input for one unit (a module's library side, its tests side, or a program)
# and the build step that runs it.
function(_ostv_add_include_check unit files allowed owners_file depends_on)
  set(folder ${PROJECT_BINARY_DIR}/module-check)
  set(manifest ${folder}/${unit}.cmake)
  set(stamp ${folder}/${unit}.stamp)
  set(content "set(OSTV_UNIT \"${unit}\")\n")
  string(APPEND content "set(OSTV_SOURCE_ROOT \"${PROJECT_SOURCE_DIR}\")\n")
  string(APPEND content "set(OSTV_FILES \"${files}\")\n")
  string(APPEND content "set(OSTV_ALLOWED \"${allowed}\")\n")
  string(APPEND content "include(\"${owners_file}\")\n")
  file(CONFIGURE OUTPUT ${manifest} CONTENT "${content}")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DOSTV_MANIFEST=${manifest} -DOSTV_STAMP=${stamp}
            -P ${OSTV_CMAKE_DIR}/CheckIncludes.cmake
    DEPENDS ${files} ${manifest} ${owners_file} ${OSTV_CMAKE_DIR}/CheckIncludes.cmake
    COMMENT "Checking the includes of ${unit}"
    VERBATIM)
  add_custom_target(${unit}_includes ALL DEPENDS ${stamp})
  foreach(target ${depends_on})
    if(TARGET ${target})
      add_dependencies(${target} ${unit}_includes)
    endif()
  endforeach()
endfunction()

# The layer of `module`: the index in `layers` of the entry naming the nearest folder that holds
# the module's folder; -1 when no entry names one.
function(_ostv_layer_of module layers out)
  get_property(dir GLOBAL PROPERTY OSTV_MODULE_${module}_DIR)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  set(index 0)
  set(found -1)
  set(found_length 0)
  foreach(layer ${layers})
    string(REPLACE " " ";" folders "${layer}")
    foreach(folder ${folders})
      string(LENGTH "${folder}" length)
      if(length GREATER found_length)
        string(FIND "${rel}/" "${folder}/" at)
        if(at EQUAL 0)
          set(found ${index})
          set(found_length ${length})
        endif()
      endif()
    endforeach()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Fails the configure step when a library module depends on a test-support module or on one of
# a higher layer, or belongs to no layer.
function(_ostv_check_layers layers)
  get_property(modules GLOBAL PROPERTY OSTV_MODULE_NAMES)
  set(problems "")
  foreach(module ${modules})
    get_property(support GLOBAL PROPERTY OSTV_MODULE_${module}_TEST_SUPPORT)
    if(support)
      continue()
    endif()
    _ostv_module_edges(${module} edges)
    foreach(dep ${edges})
      get_property(dep_support GLOBAL PROPERTY OSTV_MODULE_${dep}_TEST_SUPPORT)
      if(dep_support)
        list(APPEND problems "${module} depends on the test-support module ${dep}, which only tests may link")
      endif()
    endforeach()
    if(NOT layers)
      continue()
    endif()
    _ostv_layer_of(${module} "${layers}" own)
    if(own EQUAL -1)
      get_property(dir GLOBAL PROPERTY OSTV_MODULE_${module}_DIR)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
      list(APPEND problems "${module} (folder ${rel}) belongs to no layer: name its folder in ostv_check_modules(LAYERS ...)")
      continue()
    endif()
    foreach(dep ${edges})
      _ostv_layer_of(${dep} "${layers}" other)
      if(other GREATER own)
        list(GET layers ${own} own_name)
        list(GET layers ${other} other_name)
        list(APPEND problems "${module} (layer \"${own_name}\") depends on ${dep} of the higher layer \"${other_name}\"")
      endif()
    endforeach()
  endforeach()
  _ostv_check_programs(problems)
  if(problems)
    # One line each, unwrapped, so the offenders can be found with grep.
    foreach(problem ${problems})
      message(NOTICE "${problem}")
    endforeach()
    message(FATAL_ERROR "Dependencies point from higher layers to lower ones only, every module "
            "belongs to a layer, and only tests link test-support modules (see above).")
  endif()
endfunction()

# Every target defined in `dir` and the folders below it.
function(_ostv_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child ${children})
    _ostv_targets_below(${child} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The targets `target` links directly: its own link items (and, for a library, what it passes
# on), with LINK_ONLY unwrapped and every other generator expression left out.
function(_ostv_linked_targets target out)
  get_target_property(type ${target} TYPE)
  get_target_property(imported ${target} IMPORTED)
  set(items "")
  if(NOT imported AND NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(own ${target} LINK_LIBRARIES)
    if(own)
      list(APPEND items ${own})
    endif()
  endif()
  get_target_property(passed ${target} INTERFACE_LINK_LIBRARIES)
  if(passed)
    list(APPEND items ${passed})
  endif()
  set(result "")
  foreach(item ${items})
    if(item MATCHES "^\\$<LINK_ONLY:([^$<>]+)>$")
      set(item ${CMAKE_MATCH_1})
    endif()
    if(item MATCHES "[$<>]" OR item MATCHES "^::@")
      continue()
    endif()
    if(TARGET ${item})
      list(APPEND result ${item})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES result)
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Whether every source of executable `target` is a tests-side file.
function(_ostv_is_tests_side target out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(result FALSE)
  foreach(source ${sources})
    if(source MATCHES "[$<>]")
      continue()
    endif()
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${source_dir})
    if(NOT source MATCHES "_test\\.cpp$|_fuzzer\\.cpp$|_bench\\.cpp$|/testdata/")
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
    set(result TRUE)
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Appends to the list `problems_var` every program that links a test-support module, directly or
# through the libraries it links.
function(_ostv_check_programs problems_var)
  get_property(modules GLOBAL PROPERTY OSTV_MODULE_NAMES)
  _ostv_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(problems ${${problems_var}})
  foreach(program ${targets})
    get_target_property(type ${program} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    _ostv_is_tests_side(${program} tests_side)
    if(tests_side)
      continue()
    endif()
    # Breadth first through what the program links, remembering how each target was reached.
    _ostv_linked_targets(${program} queue)
    set(seen ${queue})
    foreach(target ${queue})
      set(via_${target} "")
    endforeach()
    while(queue)
      list(POP_FRONT queue target)
      if(target IN_LIST modules)
        get_property(support GLOBAL PROPERTY OSTV_MODULE_${target}_TEST_SUPPORT)
        if(support)
          if("${via_${target}}" STREQUAL "")
            list(APPEND problems "program ${program} links the test-support module ${target}, which only tests may link")
          else()
            list(APPEND problems "program ${program} links the test-support module ${target} (through ${via_${target}}), which only tests may link")
          endif()
          continue()
        endif()
      endif()
      _ostv_linked_targets(${target} next)
      foreach(dep ${next})
        if(NOT dep IN_LIST seen)
          list(APPEND seen ${dep})
          list(APPEND queue ${dep})
          if("${via_${target}}" STREQUAL "")
            set(via_${dep} ${target})
          else()
            set(via_${dep} ${via_${target}})
          endif()
        endif()
      endforeach()
    endwhile()
  endforeach()
  set(${problems_var} ${problems} PARENT_SCOPE)
endfunction()

# Runs the checks: call once, after every folder has been added.
#   ostv_check_modules([LAYERS <folders of the lowest layer> <folders of the next> ...])
# Each LAYERS entry names the folders of one layer (from the project root), separated by blanks.
# Without LAYERS only cycles, test-support links and includes are checked.
function(ostv_check_modules)
  cmake_parse_arguments(C "" "" "LAYERS" ${ARGN})
  _ostv_check_cycles()
  _ostv_check_layers("${C_LAYERS}")

  get_property(modules GLOBAL PROPERTY OSTV_MODULE_NAMES)
  get_property(programs GLOBAL PROPERTY OSTV_PROGRAM_NAMES)

  # Which module owns which folder, as paths from the project root; the check resolves an
  # include by its nearest folder in this list.
  set(dirs "")
  set(owners "")
  foreach(module ${modules})
    get_property(dir GLOBAL PROPERTY OSTV_MODULE_${module}_DIR)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    list(APPEND dirs "${rel}")
    list(APPEND owners ${module})
  endforeach()
  file(GLOB tops LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/*)
  set(top_folders "")
  foreach(top ${tops})
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${top} AND NOT top MATCHES "^(\\.|build)")
      list(APPEND top_folders ${top})
    endif()
  endforeach()
  set(owners_file ${PROJECT_BINARY_DIR}/module-check/owners.cmake)
  file(CONFIGURE OUTPUT ${owners_file} CONTENT
       "set(OSTV_OWNER_DIRS \"${dirs}\")\nset(OSTV_OWNER_MODULES \"${owners}\")\nset(OSTV_TOP_FOLDERS \"${top_folders}\")\n")

  set(program_files "")
  foreach(program ${programs})
    get_property(files GLOBAL PROPERTY OSTV_PROGRAM_${program}_FILES)
    list(APPEND program_files ${files})
  endforeach()

  foreach(module ${modules})
    get_property(dir GLOBAL PROPERTY OSTV_MODULE_${module}_DIR)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS
         ${dir}/*.h ${dir}/*.hpp ${dir}/*.inc ${dir}/*.c ${dir}/*.cc ${dir}/*.cpp)
    set(lib_files "")
    set(test_files "")
    foreach(file ${files})
      if(file IN_LIST program_files)
        continue()
      endif()
      # A file in a folder of another module (nested below this one) is that module's.
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${file})
      get_filename_component(folder ${rel} DIRECTORY)
      while(NOT folder IN_LIST dirs AND NOT folder STREQUAL "")
        get_filename_component(folder ${folder} DIRECTORY)
      endwhile()
      list(FIND dirs "${folder}" index)
      list(GET owners ${index} owner)
      if(NOT owner STREQUAL module)
        continue()
      endif()
      file(RELATIVE_PATH inside ${dir} ${file})
      if(inside MATCHES "_test\\.cpp$|_test_support\\.h$|_fuzzer\\.cpp$|_bench\\.cpp$|(^|/)testdata/")
        list(APPEND test_files ${file})
      else()
        list(APPEND lib_files ${file})
      endif()
    endforeach()

    get_property(deps GLOBAL PROPERTY OSTV_MODULE_${module}_DEPS)
    get_property(public GLOBAL PROPERTY OSTV_MODULE_${module}_PUBLIC_DEPS)
    get_property(test_deps GLOBAL PROPERTY OSTV_MODULE_${module}_TEST_DEPS)
    _ostv_public_closure("${module};${deps};${public}" lib_allowed)
    _ostv_public_closure("${module};${deps};${public};${test_deps}" test_allowed)
    if(lib_files)
      _ostv_add_include_check(${module} "${lib_files}" "${lib_allowed}" ${owners_file} ${module})
    endif()
    if(test_files)
      _ostv_add_include_check(${module}_tests "${test_files}" "${test_allowed}" ${owners_file}
                              ${module}_tests)
    endif()
  endforeach()

  foreach(program ${programs})
    get_property(files GLOBAL PROPERTY OSTV_PROGRAM_${program}_FILES)
    get_property(deps GLOBAL PROPERTY OSTV_PROGRAM_${program}_DEPS)
    _ostv_public_closure("${deps}" allowed)
    _ostv_add_include_check(${program} "${files}" "${allowed}" ${owners_file} ${program})
  endforeach()
endfunction()
