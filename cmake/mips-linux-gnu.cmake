# Cross-building for 32-bit big-endian MIPS Linux with Debian's
# mips-linux-gnu compiler.  Debian has no musl for it, so the program links
# statically against the compiler's glibc, at fixed addresses (that glibc
# has no static-pie start, rcrt1.o); tests run under qemu-mips.  The
# target exists to prove that nothing in the program depends on word size,
# byte order or the signedness of char.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(debian_cross_triple mips-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
