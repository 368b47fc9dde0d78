# What every toolchain file for one of Debian's cross compilers sets: the
# compiler TRIPLE-g++ and its sysroot /usr/TRIPLE, searched for libraries,
# headers and packages but not for programs (those run on this machine).
# The including file sets CMAKE_SYSTEM_PROCESSOR and debian_cross_triple
# first.  A vendor's SDK needs the same settings with its own compiler and
# sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${debian_cross_triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${debian_cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
