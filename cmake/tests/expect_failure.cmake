# Configures (and for STEP build, builds) a fixture project that breaks a module rule, and
# checks that the step fails with the messages of the fixture's expected.txt: one text a line
# that the output must contain, or, after "not: ", must not contain.
#
#   cmake -DFIXTURE=<dir> -DWORK=<dir> -DSTEP=configure|build -DGENERATOR=<generator>
#         -DCXX=<compiler> -DMODULE_CMAKE=<cmake/Module.cmake> -P expect_failure.cmake

cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${FIXTURE} -B ${WORK} -G ${GENERATOR}
          -DCMAKE_CXX_COMPILER=${CXX} -DOSTV_MODULE_CMAKE=${MODULE_CMAKE}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(output "${out}${err}")

if(STEP STREQUAL "build")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "The fixture did not configure:\n${output}")
  endif()
  # Go on after the first failing step, so every unit's check reports.
  if(GENERATOR MATCHES "Ninja")
    set(keep_going -k 0)
  else()
    set(keep_going -k)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK} -- ${keep_going}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(output "${out}${err}")
endif()

if(result EQUAL 0)
  message(FATAL_ERROR "The fixture's ${STEP} step succeeded; it must fail:\n${output}")
endif()
file(STRINGS ${FIXTURE}/expected.txt expected)
foreach(line ${expected})
  if(line MATCHES "^not: (.*)$")
    string(FIND "${output}" "${CMAKE_MATCH_1}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "The ${STEP} output holds \"${CMAKE_MATCH_1}\":\n${output}")
    endif()
  else()
    string(FIND "${output}" "${line}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "The ${STEP} output lacks \"${line}\":\n${output}")
    endif()
  endif()
endforeach()
