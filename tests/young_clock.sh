#!/usr/bin/env bash
# young_clock.sh SECONDS COMMAND...: runs COMMAND where the boot-time clock,
# the uptime clock the program reads, reads SECONDS: in a time namespace of
# its own, as on a machine that booted that long ago, whatever this
# machine's uptime.  The black-box tests run so a second time
# (tests/CMakeLists.txt), so that names and VALIDTO values a test puts
# before now are tried on a young machine on every run.
#
# unshare(1) takes the clock's offset from the machine's clock, not from the
# namespace it runs in, so this namespace's own offset is added.  A time
# namespace takes util-linux 2.36 and a kernel built with time namespaces,
# and here root: a user namespace would make the tests root in name only.
# Where none can be made, exits with 77, which CTest counts as skipped.
set -euo pipefail

seconds=$1
shift
uptime=$(cut -d. -f1 /proc/uptime)
own=0
if [ -r /proc/self/timens_offsets ]; then
	own=$(awk '$1 == "boottime" || $1 == "7" { print $2 }' /proc/self/timens_offsets)
fi
namespace=(unshare --time --fork --kill-child --boottime "$((${own:-0} + seconds - uptime))")
if [ "$(id -u)" -ne 0 ] || ! "${namespace[@]}" true 2>/dev/null; then
	echo "skipped: no time namespace can be made here (root, util-linux 2.36 and a kernel" \
		"with time namespaces are needed)"
	exit 77
fi
exec "${namespace[@]}" "$@"
