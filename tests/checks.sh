# Shared by the test scripts that count their own checks (bash): source it
# after scripts/lib.sh.
# Each check prints "ok: WHAT" or "FAILED: WHAT"; finish prints the counts
# as scripts/test reads them, "checks: PASSED FAILED", and exits.
passed=0
failed=0

# check WHAT COMMAND...: runs the command; it passes when it succeeds.
check() {
	local what=$1
	shift
	if "$@"; then
		echo "ok: $what"
		passed=$((passed + 1))
	else
		echo "FAILED: $what"
		failed=$((failed + 1))
	fi
}

# finish: the counts, and an exit status that is 0 only when nothing failed.
finish() {
	echo "checks: $passed $failed"
	[ "$failed" -eq 0 ]
	exit
}

# copy_checkout DIR: the checkout's files as a clone of it would hold them,
# with the changes not yet committed: what git tracks and what it does not
# ignore.
copy_checkout() {
	mkdir -p "$1" &&
		git ls-files -co --exclude-standard -z | xargs -0 tar -cf - | tar -xf - -C "$1"
}

# bump_version DIR: gives the copy of the checkout in DIR the next version
# (the last number plus one), and prints it.
bump_version() {
	local now next
	now=$(cd "$1" && project_version)
	next=${now%.*}.$((${now##*.} + 1))
	sed -i "s/^project(session-register VERSION $now /project(session-register VERSION $next /" \
		"$1/CMakeLists.txt" && echo "$next"
}
