# Linking the program statically against musl with the compiler the project
# is configured with (g++, or a cross g++).  The C++ code keeps to the parts
# of the standard library that are headers only, so the program is linked
# with musl's libc and libgcc alone: libstdc++ and libsupc++ are not on the
# link line, and anything that would need them fails to link.
#
# Inputs (cache variables; left empty, Debian's musl for the processor in
# cmake/processors.cmake is used, looked for again at every configure):
#   SESSION_REGISTER_MUSL_INCLUDE  musl's headers
#   SESSION_REGISTER_MUSL_LIB      musl's crt1.o (rcrt1.o for static-pie),
#                                  crti.o, crtn.o and libc.a
# and session_musl_sources, which CMakeLists.txt sets: the sources every
# program linked against musl adds, relative to the project's folder.
# Functions:
#   session_register_find_musl(FOUND WHY)   whether musl is there, and if
#                                           not, why and what to install
#   session_register_use_musl(TARGET PIE)   links TARGET against it
include(${CMAKE_CURRENT_LIST_DIR}/processors.cmake)

set(SESSION_REGISTER_MUSL_INCLUDE "" CACHE PATH "musl's headers (empty: Debian's for the target)")
set(SESSION_REGISTER_MUSL_LIB "" CACHE PATH "musl's libraries (empty: Debian's for the target)")

# The folders in use: the ones set, or else Debian's for the processor.
function(session_register_musl_dirs include_out lib_out)
  session_register_processor(triple arch qemu package)
  set(include "${SESSION_REGISTER_MUSL_INCLUDE}")
  set(lib "${SESSION_REGISTER_MUSL_LIB}")
  if(NOT include AND triple)
    set(include "/usr/include/${triple}")
  endif()
  if(NOT lib AND triple)
    set(lib "/usr/lib/${triple}")
  endif()
  set(${include_out} "${include}" PARENT_SCOPE)
  set(${lib_out} "${lib}" PARENT_SCOPE)
endfunction()

# Sets FOUND when musl's headers and libraries for the target are there and
# the compiler can use them (the link line below is g++'s); otherwise WHY
# says what is missing and what to install.
function(session_register_find_musl found_out why_out)
  session_register_processor(triple arch qemu package)
  session_register_musl_dirs(include lib)
  set(missing "")
  if(NOT include OR NOT lib)
    string(CONCAT missing "no musl is known for ${CMAKE_SYSTEM_PROCESSOR}: install ${package}, "
           "and set SESSION_REGISTER_MUSL_INCLUDE and SESSION_REGISTER_MUSL_LIB to it")
  else()
    foreach(file "${include}/stdlib.h" "${lib}/libc.a" "${lib}/crt1.o" "${lib}/crti.o"
                 "${lib}/crtn.o")
      if(NOT EXISTS "${file}")
        list(APPEND missing "${file}")
      endif()
    endforeach()
    list(JOIN missing ", " missing)
    if(missing)
      string(PREPEND missing "no ")
      string(APPEND missing " (install ${package})")
    endif()
  endif()
  set(why "")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    string(CONCAT why "the compiler is ${CMAKE_CXX_COMPILER_ID}, and the musl link is made "
           "for g++'s own support files")
  endif()
  if(missing)
    if(why)
      string(APPEND why "; and ")
    endif()
    string(APPEND why "${missing}")
  endif()
  if(why)
    set(${found_out} FALSE PARENT_SCOPE)
  else()
    set(${found_out} TRUE PARENT_SCOPE)
  endif()
  set(${why_out} "${why}" PARENT_SCOPE)
endfunction()

# Links TARGET statically against musl; with PIE, as a static
# position-independent executable: musl's rcrt1.o relocates the program
# wherever the kernel loads it, before anything else runs.
function(session_register_use_musl target pie)
  session_register_musl_dirs(include lib)
  if(pie)
    set(start rcrt1.o)
    set(begin crtbeginS.o)
    set(end crtendS.o)
    if(NOT EXISTS "${lib}/rcrt1.o")
      message(FATAL_ERROR "musl in ${lib} has no rcrt1.o, which a static-pie program starts "
              "from (musl 1.1.20 and later have it): update musl, or configure with "
              "-DSESSION_REGISTER_PIE=OFF for a program at fixed addresses")
    endif()
  else()
    set(start crt1.o)
    set(begin crtbeginT.o)
    set(end crtend.o)
  endif()

  # The compiler's own support files: its headers (stddef.h and the like),
  # the begin and end files of this kind of executable, and libgcc.a.
  foreach(file include ${begin} ${end} libgcc.a)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${file}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(MAKE_C_IDENTIFIER "${file}" key)
    set(gcc_${key} "${path}")
  endforeach()
  string(MAKE_C_IDENTIFIER "${begin}" begin)
  string(MAKE_C_IDENTIFIER "${end}" end)

  # libstdc++'s headers, in the compiler's own order, then musl's headers in
  # place of the system's, then the compiler's.
  set(include_flags -nostdinc)
  foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    if(dir MATCHES "/c\\+\\+/")
      list(APPEND include_flags "SHELL:-isystem ${dir}")
    endif()
  endforeach()
  # (The SHELL: form keeps CMake from folding the repeated -isystem away.)
  list(APPEND include_flags "SHELL:-isystem ${include}" "SHELL:-isystem ${gcc_include}"
       "SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/musl/glibc-prereq.h")
  target_compile_options(${target} PRIVATE ${include_flags})

  # The linker is told itself what g++'s -static-pie would tell it, since
  # not every g++ (ARM's and MIPS's among them) passes -static-pie on:
  # static, position-independent, no program interpreter, no text
  # relocations.
  if(pie)
    target_link_options(${target} PRIVATE -Wl,-pie -Wl,--no-dynamic-linker -Wl,-z,text)
  endif()
  # musl's static start leaves the RELRO range writable; the program makes
  # it read-only itself before main(), with the sources CMakeLists.txt names
  # in session_musl_sources.
  if(NOT session_musl_sources)
    message(FATAL_ERROR "session_musl_sources is not set: a musl program cannot protect its "
            "RELRO range without them")
  endif()
  list(TRANSFORM session_musl_sources PREPEND "${PROJECT_SOURCE_DIR}/")
  target_sources(${target} PRIVATE ${session_musl_sources})

  # Start files before the objects, libraries and end files after them.
  target_link_options(${target} PRIVATE -static -nostdlib
    "${lib}/${start}" "${lib}/crti.o" "${gcc_${begin}}")
  target_link_libraries(${target} PRIVATE
    -Wl,--start-group "${lib}/libc.a" "${gcc_libgcc_a}" -Wl,--end-group
    "${gcc_${end}}" "${lib}/crtn.o")
endfunction()
