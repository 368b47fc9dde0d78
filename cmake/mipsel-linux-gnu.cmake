# Cross-building for 32-bit little-endian MIPS Linux, the processor of a
# large class of home routers, with Debian's mipsel-linux-gnu compiler.  The
# program links against Debian's musl for mipsel (musl-dev:mipsel) where it
# is installed; tests run under qemu-mipsel.
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(debian_cross_triple mipsel-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
