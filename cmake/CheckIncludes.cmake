# The include check of one unit (a module's library side, its tests side, or a program), run as
# a build step: cmake -DOSTV_MANIFEST=<unit>.cmake -DOSTV_STAMP=<file> -P CheckIncludes.cmake
#
# The manifest (written by ostv_check_modules in Module.cmake) gives the unit's name, its files,
# the modules it may include and the folder of every module. Each `#include "..."` and each
# `#include <...>` whose first folder is one of the project's is mapped to the module owning the
# header's folder; an include of a module outside the allowed set, of a project folder no module
# owns, through "../" or (quoted) by the including file's own folder fails the step with one
# line per offence on standard error. Angle brackets are no way around the rules: `<gui/x.h>`
# is the project's gui/x.h as much as "gui/x.h" is. On success the stamp file is written, so the
# step runs again only when a file, the manifest or this script changes.

cmake_minimum_required(VERSION 3.25)
include(${OSTV_MANIFEST})

set(problems "")
foreach(file ${OSTV_FILES})
  file(RELATIVE_PATH shown ${OSTV_SOURCE_ROOT} ${file})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line ${lines})
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>")
      set(header "${CMAKE_MATCH_1}")
      set(named "<${header}>")
      set(angle TRUE)
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\"")
      set(header "${CMAKE_MATCH_1}")
      set(named "${header}")
      set(angle FALSE)
    else()
      continue()
    endif()
    if(header MATCHES "(^|/)\\.\\.(/|$)")
      list(APPEND problems "${shown}: includes ${named} through \"../\" (name headers from the project root)")
      continue()
    endif()
    if(angle AND NOT header MATCHES "/")
      continue()  # a system or library header
    endif()
    if(NOT header MATCHES "/")
      get_filename_component(here ${file} DIRECTORY)
      if(EXISTS ${here}/${header})
        list(APPEND problems "${shown}: includes ${header} by its own folder (name headers from the project root)")
      endif()
      continue()
    endif()
    string(REGEX MATCH "^[^/]+" top "${header}")
    if(NOT top IN_LIST OSTV_TOP_FOLDERS)
      continue()  # not a header of this project
    endif()
    get_filename_component(folder ${header} DIRECTORY)
    set(owner "")
    while(NOT folder STREQUAL "")
      list(FIND OSTV_OWNER_DIRS "${folder}" index)
      if(NOT index EQUAL -1)
        list(GET OSTV_OWNER_MODULES ${index} owner)
        break()
      endif()
      get_filename_component(folder ${folder} DIRECTORY)
    endwhile()
    if(owner STREQUAL "")
      list(APPEND problems "${shown}: includes ${named}, which belongs to no module")
    elseif(NOT owner IN_LIST OSTV_ALLOWED)
      list(APPEND problems
           "${shown}: includes ${named} of module ${owner}, which ${OSTV_UNIT} does not link")
    endif()
  endforeach()
endforeach()

if(problems)
  foreach(problem ${problems})
    message(NOTICE "${problem}")
  endforeach()
  list(LENGTH problems count)
  message(FATAL_ERROR "${OSTV_UNIT}: ${count} include(s) break the module rules (cmake/Module.cmake)")
endif()
file(TOUCH ${OSTV_STAMP})
