#!/bin/sh
# The build the way Buildroot, Yocto and OpenWrt drive it: configured with
# BUILD_TESTING=OFF, with GoogleTest and Python out of reach, built, and
# installed into a DESTDIR staging tree, stripped: the two programs and
# their man pages, and nothing else until the boot component is asked for,
# which adds the init script and the tmpfiles.d entry; each half of it
# (boot-sysvinit, boot-systemd) alone adds its own file only.
#   without_tests.sh SOURCE_DIR WORK_DIR
set -eu
source_dir=$1
work=$2
rm -rf "$work"
cmake -S "$source_dir" -B "$work/build" -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr \
	-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON >"$work.log"
cmake --build "$work/build" >>"$work.log"
stage=$work/stage
DESTDIR="$stage" cmake --install "$work/build" --strip >>"$work.log"

# staged: the staged files in order, each with its mode.
staged() {
	(cd "$stage" && find . -type f -printf '%p %m\n' | sort | tr '\n' ' ')
}
expected="./usr/bin/session-register-list 755 ./usr/lib/cgi-bin/session-register 755 \
./usr/share/man/man1/session-register-list.1 644 ./usr/share/man/man8/session-register.8 644 "
if [ "$(staged)" != "$expected" ]; then
	echo "cmake --install staged: $(staged)" >&2
	echo "where it should stage: $expected" >&2
	exit 1
fi
program="$stage/usr/lib/cgi-bin/session-register"
# Stripped: no symbol table left.
if command -v nm >/dev/null 2>&1 && [ -n "$(nm "$program" 2>/dev/null)" ]; then
	echo "the installed program is not stripped" >&2
	exit 1
fi
[ "$(QUERY_STRING= "$program")" = "$(printf 'Content-Type: text/plain\r\n\r\nERROR: Invalid session id\r')" ]

DESTDIR="$stage" cmake --install "$work/build" --component boot >>"$work.log"
expected="./etc/init.d/S20session-register 755 ./usr/bin/session-register-list 755 \
./usr/lib/cgi-bin/session-register 755 ./usr/lib/tmpfiles.d/session-register.conf 644 \
./usr/share/man/man1/session-register-list.1 644 ./usr/share/man/man8/session-register.8 644 "
if [ "$(staged)" != "$expected" ]; then
	echo "cmake --install --component boot staged: $(staged)" >&2
	echo "where it should stage: $expected" >&2
	exit 1
fi
cmp "$stage/etc/init.d/S20session-register" "$source_dir/deploy/session-register.init"

# Each half alone, into a staging tree of its own.
for half in "boot-sysvinit ./etc/init.d/S20session-register 755 " \
	"boot-systemd ./usr/lib/tmpfiles.d/session-register.conf 644 "; do
	component=${half%% *}
	expected=${half#* }
	stage=$work/stage-$component
	DESTDIR="$stage" cmake --install "$work/build" --component "$component" >>"$work.log"
	if [ "$(staged)" != "$expected" ]; then
		echo "cmake --install --component $component staged: $(staged)" >&2
		echo "where it should stage: $expected" >&2
		exit 1
	fi
done
echo "configured without tests, staged and stripped: $program; the boot component beside it, and each of its halves alone"
