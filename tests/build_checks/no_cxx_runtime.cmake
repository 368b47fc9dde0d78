# Fails when the linker's map of the program shows any object taken from
# libstdc++ or libsupc++: the program must need no C++ run-time library.
#   cmake -DMAP=session-register.map -P no_cxx_runtime.cmake
if(NOT EXISTS "${MAP}")
  message(FATAL_ERROR "no link map at ${MAP}")
endif()
file(STRINGS "${MAP}" runtime_lines REGEX "lib(std|sup)c\\+\\+")
if(runtime_lines)
  list(JOIN runtime_lines "\n" shown)
  message(FATAL_ERROR "the program holds C++ run-time objects:\n${shown}")
endif()
file(STRINGS "${MAP}" libc_lines REGEX "libc\\.a")
if(NOT libc_lines)
  message(FATAL_ERROR "the map names no libc.a: is ${MAP} the map of a static link?")
endif()
message(STATUS "no libstdc++ or libsupc++ object in the program")
