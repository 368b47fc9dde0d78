#!/bin/sh
# The build the way Buildroot, Yocto and OpenWrt drive it: configured with
# BUILD_TESTING=OFF, with GoogleTest and Python out of reach, built, and
# installed into a DESTDIR staging tree, stripped.
#   without_tests.sh SOURCE_DIR WORK_DIR
set -eu
source_dir=$1
work=$2
rm -rf "$work"
cmake -S "$source_dir" -B "$work/build" -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr \
	-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON >"$work.log"
cmake --build "$work/build" >>"$work.log"
DESTDIR="$work/stage" cmake --install "$work/build" --strip >>"$work.log"
program="$work/stage/usr/lib/cgi-bin/session-register"
test -x "$program"
# Stripped: no symbol table left.
if command -v nm >/dev/null 2>&1 && [ -n "$(nm "$program" 2>/dev/null)" ]; then
	echo "the installed program is not stripped" >&2
	exit 1
fi
[ "$(QUERY_STRING= "$program")" = "$(printf 'Content-Type: text/plain\r\n\r\nERROR: Invalid session id\r')" ]
echo "configured without tests, staged and stripped: $program"
