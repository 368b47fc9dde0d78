# Shared by the project's scripts: installing what a fresh Debian machine
# lacks.  Source it; it defines functions only.

# ensure_packages PACKAGE...: installs the Debian packages that are missing,
# with one 'apt-get update' first.  Without root it names what to install and
# fails.
ensure_packages() {
	local missing=()
	local package
	for package in "$@"; do
		dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
			missing+=("$package")
	done
	[ ${#missing[@]} -eq 0 ] && return 0
	if [ "$(id -u)" -ne 0 ]; then
		echo "Missing Debian packages: ${missing[*]}" >&2
		echo "Install them with: sudo apt-get install ${missing[*]}" >&2
		return 1
	fi
	echo "Installing ${missing[*]} ..."
	if [ -z "${SESSION_REGISTER_APT_UPDATED:-}" ]; then
		apt-get update -qq
		export SESSION_REGISTER_APT_UPDATED=1
	fi
	DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The packages that building and testing the host program needs.
build_packages=(cmake g++ clang libgtest-dev googletest python3 libclang-rt-14-dev util-linux)

# The packages for the aarch64 build and its tests under emulation.
cross_packages=(g++-aarch64-linux-gnu qemu-user)

# The web servers the integration tests run the program under.
server_packages=(lighttpd busybox nginx-light fcgiwrap apache2 curl)

# Parallel build jobs: all cores.
build_jobs() {
	nproc 2>/dev/null || echo 2
}
