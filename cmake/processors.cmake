# The processors the project builds for, in one table: the names CMake's
# CMAKE_SYSTEM_PROCESSOR gives each (a regular expression), Debian's
# multiarch triple of musl for it ("-" where Debian packages no musl), its
# Debian architecture, and the qemu user-mode emulator that runs its
# programs on another machine.  The musl package follows from the Debian
# architecture: musl-dev:ARCH for a cross build, musl-tools on the host.
#
# A row for a new processor is all that cmake/musl.cmake, the package's
# architecture and the cross presets' emulator need.
set(session_register_processors
  # CMAKE_SYSTEM_PROCESSOR    musl triple           Debian   qemu
  "x86_64|amd64|AMD64         x86_64-linux-musl     amd64    qemu-x86_64"
  "i.86                       i386-linux-musl       i386     qemu-i386"
  "aarch64|arm64              aarch64-linux-musl    arm64    qemu-aarch64"
  "arm.*                      arm-linux-musleabihf  armhf    qemu-arm"
  "mipsel|mipsle              mipsel-linux-musl     mipsel   qemu-mipsel"
  "mips                       -                     mips     qemu-mips")

# session_register_processor(TRIPLE_OUT ARCH_OUT QEMU_OUT PACKAGE_OUT): the
# row of the processor built for.  Linux calls little-endian 32-bit MIPS
# "mips" as well, so a "mips" that the compiler says is little-endian is
# taken as mipsel.  An unknown processor gives empty names, and a package
# text that says so.
function(session_register_processor triple_out arch_out qemu_out package_out)
  set(processor "${CMAKE_SYSTEM_PROCESSOR}")
  if(processor STREQUAL "mips" AND CMAKE_CXX_BYTE_ORDER STREQUAL "LITTLE_ENDIAN")
    set(processor mipsel)
  endif()
  set(triple "")
  set(arch "")
  set(qemu "")
  foreach(row IN LISTS session_register_processors)
    separate_arguments(fields UNIX_COMMAND "${row}")
    list(GET fields 0 names)
    if(processor MATCHES "^(${names})$")
      list(GET fields 1 triple)
      list(GET fields 2 arch)
      list(GET fields 3 qemu)
      break()
    endif()
  endforeach()
  if(triple STREQUAL "-")
    set(triple "")
    set(package "a musl built for ${processor}, which Debian does not package")
  elseif(NOT triple)
    set(package "a musl built for ${processor}")
  elseif(CMAKE_CROSSCOMPILING)
    set(package "musl-dev:${arch}")
  else()
    set(package musl-tools) # The host's, with its musl-gcc.
  endif()
  set(${triple_out} "${triple}" PARENT_SCOPE)
  set(${arch_out} "${arch}" PARENT_SCOPE)
  set(${qemu_out} "${qemu}" PARENT_SCOPE)
  set(${package_out} "${package}" PARENT_SCOPE)
endfunction()
