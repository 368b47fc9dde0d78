#!/bin/sh
# The C library is chosen again at every configure unless the user chose it:
# a tree configured while musl was missing takes musl once it is there, a
# choice the user made stays until "auto" is chosen again, and "glibc" is
# taken for the toolchain's own C library.  musl's folders pointing nowhere
# stand for musl not yet installed.
#   libc_choice.sh SOURCE_DIR WORK_DIR MUSL_INCLUDE MUSL_LIB
set -eu
source_dir=$1
work=$2
musl_include=$3
musl_lib=$4
rm -rf "$work"
mkdir -p "$work"
log=$work/configure.log

# configure OPTION...: configures the scratch tree again, without tests.
configure() {
	cmake -S "$source_dir" -B "$work/build" -G "Unix Makefiles" -DBUILD_TESTING=OFF "$@" >>"$log"
}

# linked: the C library that the program's link line takes.
linked() {
	if grep -qF "$musl_lib/libc.a" "$work/build/CMakeFiles/session-register.dir/link.txt"; then
		echo musl
	else
		echo toolchain
	fi
}

# expect WHEN musl|toolchain: fails unless the program links that C library.
expect() {
	if [ "$(linked)" != "$2" ]; then
		echo "$1: the program links $(linked), not $2" >&2
		tail -n 20 "$log" >&2
		exit 1
	fi
	echo "$1: $2"
}

configure -DSESSION_REGISTER_MUSL_INCLUDE="$work/nowhere/include" \
	-DSESSION_REGISTER_MUSL_LIB="$work/nowhere/lib"
expect "musl missing" toolchain
configure -DSESSION_REGISTER_MUSL_INCLUDE="$musl_include" -DSESSION_REGISTER_MUSL_LIB="$musl_lib"
expect "musl installed, the tree configured again" musl
configure -DSESSION_REGISTER_LIBC=toolchain
expect "the toolchain's C library chosen" toolchain
configure
expect "the tree configured again, the choice kept" toolchain
configure -DSESSION_REGISTER_LIBC=auto
expect "auto chosen again" musl
configure -DSESSION_REGISTER_LIBC=glibc
expect "glibc, the old name of the toolchain's own" toolchain
