# Linking the program statically against musl with the compiler the project
# is configured with (g++, or a cross g++).  The C++ code keeps to the parts
# of the standard library that are headers only, so the program is linked
# with musl's libc and libgcc alone: libstdc++ and libsupc++ are not on the
# link line, and anything that would need them fails to link.
#
# Inputs (cache variables, found for Debian's musl packages when empty):
#   SESSION_REGISTER_MUSL_INCLUDE  musl's headers
#   SESSION_REGISTER_MUSL_LIB      musl's crt1.o, crti.o, crtn.o and libc.a
# Output: session_register_use_musl(TARGET) sets up a target.

# Debian's multiarch name of musl for the processor built for, and the
# package that holds it there (empty names where Debian has none).
function(session_register_musl_triple triple_out package_out)
  set(processor "${CMAKE_SYSTEM_PROCESSOR}")
  set(triple "")
  set(package "a musl built for ${processor}, which Debian does not package")
  if(processor MATCHES "^(x86_64|amd64|AMD64)$")
    set(triple x86_64-linux-musl)
  elseif(processor MATCHES "^(aarch64|arm64)$")
    set(triple aarch64-linux-musl)
    set(package "musl-dev:arm64")
  elseif(processor MATCHES "^arm")
    set(triple arm-linux-musleabihf)
    set(package "musl-dev:armhf")
  elseif(processor MATCHES "^(i.86)$")
    set(triple i386-linux-musl)
  endif()
  if(NOT CMAKE_CROSSCOMPILING)
    set(package musl-tools) # The host's, with its musl-gcc.
  endif()
  set(${triple_out} "${triple}" PARENT_SCOPE)
  set(${package_out} "${package}" PARENT_SCOPE)
endfunction()

# Sets `found` when musl's headers and libraries for the target are there.
function(session_register_find_musl found)
  session_register_musl_triple(triple package)
  if(NOT SESSION_REGISTER_MUSL_INCLUDE AND triple)
    set(SESSION_REGISTER_MUSL_INCLUDE "/usr/include/${triple}" CACHE PATH "musl's headers" FORCE)
  endif()
  if(NOT SESSION_REGISTER_MUSL_LIB AND triple)
    set(SESSION_REGISTER_MUSL_LIB "/usr/lib/${triple}" CACHE PATH "musl's libraries" FORCE)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND
     EXISTS "${SESSION_REGISTER_MUSL_INCLUDE}/stdlib.h" AND
     EXISTS "${SESSION_REGISTER_MUSL_LIB}/libc.a" AND
     EXISTS "${SESSION_REGISTER_MUSL_LIB}/crt1.o")
    set(${found} TRUE PARENT_SCOPE)
  else()
    set(${found} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(session_register_use_musl target)
  # The compiler's own support files: its headers (stddef.h and the like),
  # crtbeginT.o/crtend.o and libgcc.a.
  foreach(file include crtbeginT.o crtend.o libgcc.a)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${file}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(MAKE_C_IDENTIFIER "${file}" key)
    set(gcc_${key} "${path}")
  endforeach()

  # libstdc++'s headers, in the compiler's own order, then musl's headers in
  # place of the system's, then the compiler's.
  set(include_flags -nostdinc)
  foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    if(dir MATCHES "/c\\+\\+/")
      list(APPEND include_flags "SHELL:-isystem ${dir}")
    endif()
  endforeach()
  # (The SHELL: form keeps CMake from folding the repeated -isystem away.)
  list(APPEND include_flags "SHELL:-isystem ${SESSION_REGISTER_MUSL_INCLUDE}"
       "SHELL:-isystem ${gcc_include}"
       "SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/musl/glibc-prereq.h")
  target_compile_options(${target} PRIVATE ${include_flags})

  # Start files before the objects, libraries and end files after them.
  set(lib "${SESSION_REGISTER_MUSL_LIB}")
  target_link_options(${target} PRIVATE -static -nostdlib
    "${lib}/crt1.o" "${lib}/crti.o" "${gcc_crtbeginT_o}")
  target_link_libraries(${target} PRIVATE
    -Wl,--start-group "${lib}/libc.a" "${gcc_libgcc_a}" -Wl,--end-group
    "${gcc_crtend_o}" "${lib}/crtn.o")
endfunction()
