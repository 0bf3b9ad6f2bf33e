# The libFuzzer build (OSTV_FUZZ, clang only).
#
# The whole tree is compiled with coverage and sanitizers (see Toolchain.cmake), so the libraries
# a fuzz target links are instrumented as much as the target itself: a target sees every branch
# of the parser it feeds and ASan/UBSan see every access. Undefined behaviour stops the process,
# so libFuzzer reports it as a crash.
#
# ostv_fuzzer(<name> SOURCES <files>... LINK <targets>... [MAX_LEN <bytes>] [CORPUS <folder>])
#
# Makes the fuzz target <name> from SOURCES (relative to the calling folder), linked with the
# libraries LINK names (every module whose headers the sources include). MAX_LEN is the longest
# input libFuzzer makes (default 4096); formats that nest need more, or their depth faults stay
# out of reach. CORPUS is the seed folder, by default fuzz/<name>/ beside the CMakeLists.txt; it
# must hold at least one file. Nothing happens outside an OSTV_FUZZ build.
#
# For each target the build writes <build>/fuzz/<name>.conf ("corpus=<folder>", "max_len=<n>",
# read by scripts/ci-fuzz.sh) and registers the CTest test <name>_corpus (label "fuzz"), which
# runs every seed once.
if(OSTV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR
      "OSTV_FUZZ needs clang for C and C++: configure with CC=clang CXX=clang++ in a new build "
      "folder (found ${CMAKE_C_COMPILER_ID} / ${CMAKE_CXX_COMPILER_ID})")
  endif()
  if(OSTV_SANITIZE OR OSTV_TSAN)
    message(FATAL_ERROR "OSTV_FUZZ brings its own sanitizers: leave OSTV_SANITIZE and OSTV_TSAN off")
  endif()
endif()

function(ostv_fuzzer name)
  if(NOT OSTV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "MAX_LEN;CORPUS" "SOURCES;LINK" ${ARGN})
  if(F_UNPARSED_ARGUMENTS OR NOT F_SOURCES)
    message(FATAL_ERROR "ostv_fuzzer(${name}): give SOURCES, LINK, MAX_LEN and CORPUS only "
                        "(left over: ${F_UNPARSED_ARGUMENTS})")
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  if(NOT F_CORPUS)
    set(F_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name})
  elseif(NOT IS_ABSOLUTE "${F_CORPUS}")
    set(F_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS})
  endif()
  file(GLOB seeds "${F_CORPUS}/*")
  if(NOT seeds)
    message(FATAL_ERROR "ostv_fuzzer(${name}): no seed files in ${F_CORPUS}")
  endif()

  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LINK})
  # The instrumentation is the tree's; only the target brings libFuzzer's main.
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)

  file(WRITE ${PROJECT_BINARY_DIR}/fuzz/${name}.conf "corpus=${F_CORPUS}\nmax_len=${F_MAX_LEN}\n")
  # Every seed once: a seed that crashes fails the tests of the fuzz build.
  add_test(NAME ${name}_corpus COMMAND ${name} -runs=0 -max_len=${F_MAX_LEN} ${F_CORPUS})
  set_tests_properties(${name}_corpus PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
