# Fails when the built program lacks the hardening it was configured for:
#   cmake -DPROGRAM=session-register [-DTARGET=session-register] -DMAP=session-register.map
#         -DREADELF=readelf -DSTATIC_PIE=ON|OFF -DPIE=ON|OFF
#         [-DSTATIC=ON -DWORK=DIR (-DSTRACE=strace | -DEMULATOR=qemu-ARCH)]
#         -P hardening.cmake
# It reads the unstripped program with readelf, and the linker's map with
# its cross-reference table:
# - static-pie (STATIC_PIE): a position-independent executable (ELF type
#   DYN) with no program interpreter and no shared library needed, so it
#   starts alone wherever the kernel loads it; PIE alone: type DYN;
# - RELRO: a GNU_RELRO segment, and where the program has a dynamic section
#   (static-pie does) BIND_NOW, so that every relocation is made at start;
#   a static program at fixed addresses has none to make;
# - a GNU_STACK segment that is not executable, and no segment that is both
#   writable and executable;
# - the stack protector: the program holds __stack_chk_fail, and the map
#   shows the program's own objects referring to it.  (The C library's own
#   objects refer to it too, so its presence alone proves nothing.)
# And it runs a STATIC program once (under strace, or qemu's -strace), with
# no query string and WORK as its session directory, to see the whole pages
# of the RELRO range made read-only: no loader does that for a
# static program, so its start code must (glibc's does; for musl, the
# program's own src/request/relro.cpp).  A dynamic program's loader does it.
if(NOT TARGET)
  set(TARGET session-register) # The CMake target whose objects are the program's own.
endif()
foreach(input PROGRAM MAP READELF)
  if(NOT ${input})
    message(FATAL_ERROR "hardening.cmake needs -D${input}=...")
  endif()
endforeach()
if(NOT EXISTS "${PROGRAM}" OR NOT EXISTS "${MAP}")
  message(FATAL_ERROR "no program at ${PROGRAM} or no map at ${MAP}")
endif()

function(readelf out)
  execute_process(COMMAND "${READELF}" ${ARGN} "${PROGRAM}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE text ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${READELF} ${ARGN} ${PROGRAM} failed: ${error}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(faults "")
readelf(header --file-header)
readelf(segments --wide --program-headers)
readelf(dynamic --dynamic)
readelf(symbols --wide --syms)

string(REGEX MATCH "Type:[ \t]+([A-Z]+)" type_line "${header}")
set(type "${CMAKE_MATCH_1}")
if((STATIC_PIE OR PIE) AND NOT type STREQUAL "DYN")
  list(APPEND faults "ELF type ${type}, not DYN: the program is not position-independent")
endif()
if(STATIC_PIE)
  if(segments MATCHES "\n[ \t]*INTERP[ \t]")
    list(APPEND faults "a program interpreter (PT_INTERP): not static-pie")
  endif()
  if(dynamic MATCHES "\\(NEEDED\\)")
    list(APPEND faults "shared libraries needed (DT_NEEDED): not static-pie")
  endif()
endif()

if(NOT segments MATCHES "\n[ \t]*GNU_RELRO[ \t]")
  list(APPEND faults "no GNU_RELRO segment")
endif()
if(dynamic MATCHES "Dynamic section" AND NOT dynamic MATCHES "\\(FLAGS\\)[ \t]+[^\n]*BIND_NOW"
   AND NOT dynamic MATCHES "\\(FLAGS_1\\)[ \t]+Flags:[^\n]* NOW")
  list(APPEND faults "a dynamic section without BIND_NOW: relocations made lazily")
endif()

# Each segment line: type, offset, address, physical address, file size,
# memory size, then the flags (R, W, E) before the alignment.
string(REGEX MATCHALL "\n[ \t]*[A-Z_]+[ \t]+0x[^\n]*" lines "${segments}")
set(stack_seen OFF)
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(NOT line MATCHES "^([A-Z_]+) +0x[0-9a-f]+ +0x[0-9a-f]+ +0x[0-9a-f]+ +0x[0-9a-f]+ +0x[0-9a-f]+ +([RWE ]+) +0x")
    message(FATAL_ERROR "cannot read the segment line: ${line}")
  endif()
  set(kind "${CMAKE_MATCH_1}")
  string(REPLACE " " "" flags "${CMAKE_MATCH_2}")
  if(kind STREQUAL "GNU_STACK")
    set(stack_seen ON)
    if(flags MATCHES "E")
      list(APPEND faults "an executable stack (GNU_STACK ${flags})")
    endif()
  endif()
  if(flags MATCHES "W" AND flags MATCHES "E")
    list(APPEND faults "a segment both writable and executable (${kind} ${flags})")
  endif()
endforeach()
if(NOT stack_seen)
  list(APPEND faults "no GNU_STACK segment: the kernel may make the stack executable")
endif()

if(NOT symbols MATCHES "[ \t]__stack_chk_fail(@[^\n]*)?\n")
  list(APPEND faults "no __stack_chk_fail in the program: no stack protector")
endif()
# The cross-reference table lists, under each symbol, the object that
# defines it and then every object that refers to it, one a line.
file(STRINGS "${MAP}" map_lines)
set(in_entry OFF)
set(own_reference OFF)
foreach(line IN LISTS map_lines)
  if(line MATCHES "^__stack_chk_fail ")
    set(in_entry ON)
  elseif(in_entry AND line MATCHES "^[ \t]+[^ \t]")
    if(line MATCHES "${TARGET}\\.dir/")
      set(own_reference ON)
    endif()
  else()
    set(in_entry OFF)
  endif()
endforeach()
if(NOT own_reference)
  list(APPEND faults
       "none of the program's own objects calls __stack_chk_fail: no stack protector in its code")
endif()

# The whole pages of the RELRO range, which is what a loader protects.
set(relro_line "\n[ \t]*GNU_RELRO[ \t]+0x[0-9a-f]+ +0x([0-9a-f]+) +0x[0-9a-f]+ +0x[0-9a-f]+ +0x([0-9a-f]+)")
if(STATIC AND segments MATCHES "${relro_line}")
  math(EXPR relro_start "0x${CMAKE_MATCH_1}")
  math(EXPR relro_size "0x${CMAKE_MATCH_2}")
  execute_process(COMMAND getconf PAGESIZE OUTPUT_VARIABLE page OUTPUT_STRIP_TRAILING_WHITESPACE)
  math(EXPR pages "(${relro_start} + ${relro_size}) / ${page} * ${page}
                   - ${relro_start} / ${page} * ${page}")
  file(REMOVE_RECURSE "${WORK}")
  file(MAKE_DIRECTORY "${WORK}/sessions")
  unset(ENV{QUERY_STRING})
  set(ENV{SESSION_DIR} "${WORK}/sessions/")
  if(EMULATOR)
    execute_process(COMMAND ${EMULATOR} -strace "${PROGRAM}" OUTPUT_QUIET ERROR_VARIABLE trace)
  elseif(STRACE)
    execute_process(COMMAND "${STRACE}" -e trace=mprotect -o "${WORK}/trace" "${PROGRAM}"
                    OUTPUT_QUIET)
    file(READ "${WORK}/trace" trace)
  else()
    message(FATAL_ERROR "hardening.cmake needs -DSTRACE=... or -DEMULATOR=... with -DSTATIC=ON")
  endif()
  if(pages GREATER 0 AND NOT trace MATCHES "mprotect\\(0x[0-9a-f]+, ?${pages}, ?PROT_READ\\) += 0")
    list(APPEND faults
         "the RELRO range stays writable: no mprotect(..., ${pages}, PROT_READ) in a run")
  endif()
endif()

if(faults)
  list(JOIN faults "\n  " shown)
  message(FATAL_ERROR "${PROGRAM} lacks hardening:\n  ${shown}")
endif()
message(STATUS "hardened: ELF type ${type}, static-pie ${STATIC_PIE}, RELRO, non-executable "
               "stack, no writable and executable segment, stack protector")
