# The C library of the program, and how the program is linked and hardened.
#
#   SESSION_REGISTER_LIBC    auto (the default): musl where it is found for
#                            the target, otherwise the toolchain's own C
#                            library, decided again at every configure (so a
#                            tree configured before musl was installed takes
#                            musl once it is); musl: musl or an error that
#                            says what is missing; toolchain: the C library
#                            the compiler itself targets (glibc on Debian,
#                            whatever a vendor SDK's compiler is built for),
#                            with "glibc" accepted for it.
#   SESSION_REGISTER_STATIC  link the toolchain's C library statically (a
#                            musl program is always static)
#   SESSION_REGISTER_PIE     a position-independent program: static-pie for
#                            a static one where the C library can start it
#
# Including it sets session_libc (musl or toolchain), session_static,
# session_pie and session_static_pie, which the build checks read;
# session_register_link_program(TARGET) then links the program so.
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
include(CheckLinkerFlag)

set(SESSION_REGISTER_LIBC auto CACHE STRING
    "C library of the program: auto (musl where found), musl, or toolchain (alias glibc)")
set_property(CACHE SESSION_REGISTER_LIBC PROPERTY STRINGS auto musl toolchain glibc)
option(SESSION_REGISTER_STATIC "Link the program statically" ON)
option(SESSION_REGISTER_PIE "Link the program position-independent (static-pie when static)" ON)

session_register_find_musl(musl_found musl_why)
if(SESSION_REGISTER_LIBC STREQUAL "auto")
  if(musl_found)
    set(session_libc musl)
  else()
    set(session_libc toolchain)
    message(STATUS "musl not found, so the program links the toolchain's own C library: "
                   "${musl_why}")
  endif()
elseif(SESSION_REGISTER_LIBC STREQUAL "musl")
  if(NOT musl_found)
    message(FATAL_ERROR "SESSION_REGISTER_LIBC is musl, but ${musl_why}; or configure with "
            "-DSESSION_REGISTER_LIBC=toolchain for the toolchain's own C library")
  endif()
  set(session_libc musl)
elseif(SESSION_REGISTER_LIBC MATCHES "^(toolchain|glibc)$")
  set(session_libc toolchain)
else()
  message(FATAL_ERROR "SESSION_REGISTER_LIBC must be auto, musl or toolchain (or glibc), not "
          "'${SESSION_REGISTER_LIBC}'")
endif()

# Whether the program can be position-independent.  A static program
# starts from rcrt1.o, which relocates it before anything else runs: musl
# has one for every processor; a glibc has one only where it was built for
# static-pie (Debian's cross glibc for big-endian MIPS has none).  The
# toolchain's check is made again at every configure, like the choice above.
set(session_pie "${SESSION_REGISTER_PIE}")
set(session_static ON)
if(session_libc STREQUAL "toolchain" AND NOT SESSION_REGISTER_STATIC)
  set(session_static OFF)
elseif(session_libc STREQUAL "toolchain" AND session_pie)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=rcrt1.o
                  OUTPUT_VARIABLE rcrt1 OUTPUT_STRIP_TRAILING_WHITESPACE)
  unset(session_register_static_pie_links CACHE)
  if(IS_ABSOLUTE "${rcrt1}")
    check_linker_flag(CXX -static-pie session_register_static_pie_links)
  endif()
  if(NOT session_register_static_pie_links)
    set(session_pie OFF)
    message(STATUS "the toolchain's C library has no static-pie start (rcrt1.o): the program "
                   "is static at fixed addresses")
  endif()
endif()
if(session_static AND session_pie)
  set(session_static_pie ON)
else()
  set(session_static_pie OFF)
endif()

function(session_register_link_program target)
  # Hardening, whatever the C library: a canary in every function with an
  # array or an address-taken local, relocations made read-only once done
  # (RELRO) and all of them done at start (BIND_NOW), and a stack that is
  # not executable.  musl's libc.a provides the canary's guard.
  target_compile_options(${target} PRIVATE -fstack-protector-strong)
  target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
  if(session_pie)
    target_compile_options(${target} PRIVATE -fPIE)
  else()
    target_compile_options(${target} PRIVATE -fno-PIE)
  endif()

  if(session_libc STREQUAL "musl")
    session_register_use_musl(${target} ${session_pie})
  elseif(session_static_pie)
    target_link_options(${target} PRIVATE -static-pie)
  elseif(session_static)
    target_link_options(${target} PRIVATE -static -no-pie)
  elseif(session_pie)
    target_link_options(${target} PRIVATE -pie)
  else()
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()

message(STATUS "session-register: C library ${session_libc}, "
               "static ${session_static}, position-independent ${session_pie}")
