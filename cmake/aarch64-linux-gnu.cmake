# Cross-building for 64-bit ARM Linux with Debian's aarch64-linux-gnu
# compiler.  The program links against Debian's musl for arm64
# (musl-dev:arm64) where it is installed; tests run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(debian_cross_triple aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
