# Cross-building for 32-bit big-endian MIPS Linux with Debian's
# mips-linux-gnu compiler.  Debian has no musl for it, so the program links
# statically against the compiler's glibc; tests run under qemu-mips.  The
# target exists to prove that nothing in the program depends on word size,
# byte order or the signedness of char.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/mips-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
