# Cross-building for 32-bit ARM Linux (hard-float EABI) with Debian's
# arm-linux-gnueabihf compiler.  The program links against Debian's musl for
# armhf (musl-dev:armhf) where it is installed; tests run under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(debian_cross_triple arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
