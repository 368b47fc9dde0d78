/*
 * Force-included into every source of the program when it is built against
 * musl with the compiler's own libstdc++ headers.
 *
 * Those headers were configured for glibc: their <bits/os_defines.h> tests
 * the C library's version with __GLIBC_PREREQ(major, minor), which glibc's
 * <features.h> defines and musl does not, so the preprocessor stops at the
 * first such test.  musl is no glibc of any version, so every such test is
 * answered "no": the headers then take the path that asks nothing of glibc.
 * The program uses none of the library parts these tests guard.
 */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif
