# Compiler settings shared by every target.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

add_compile_options(-Wall -Wextra -fno-omit-frame-pointer)
# The crash reporter walks frames through the frame-pointer chain.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-mno-omit-leaf-frame-pointer>)

if(OSTV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(OSTV_TSAN)
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
endif()

# The fuzz build instruments everything it compiles: the fuzz targets link the same libraries
# as the program does, with coverage and sanitizers in them too (cmake/Fuzz.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/Fuzz.cmake)
if(OSTV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
