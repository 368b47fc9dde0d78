# Shared by the project's scripts: installing what a fresh Debian machine
# lacks.  Source it; it defines functions, and puts the system's own program
# folders on PATH: Debian leaves /usr/sbin out of a user's PATH, and the web
# servers the scripts start (lighttpd, nginx, apache2, fcgiwrap) live there.
case ":$PATH:" in
*:/usr/sbin:*) ;;
*) PATH=$PATH:/usr/sbin:/sbin ;;
esac
export PATH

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

# ensure_architectures ARCH...: lets dpkg install packages of these foreign
# architectures (Debian's multiarch), so that musl for the device targets
# can be installed beside the host's.
ensure_architectures() {
	local arch
	for arch in "$@"; do
		dpkg --print-foreign-architectures | grep -qx "$arch" && continue
		if [ "$(id -u)" -ne 0 ]; then
			echo "Debian architecture $arch is not enabled; as root: dpkg --add-architecture $arch" >&2
			return 1
		fi
		dpkg --add-architecture "$arch"
		unset SESSION_REGISTER_APT_UPDATED # The package lists must be read again.
	done
}

# The packages that building the shipped program needs: CMake and the build
# program it drives (CMake only recommends make, and the scripts install
# without recommendations), the compiler, and musl.
program_packages=(cmake make g++ musl-tools)

# The packages that building and testing the host program needs besides:
# clang, GoogleTest, Python for the black-box tests, and the sanitizer
# run-time.
build_packages=("${program_packages[@]}" clang libgtest-dev python3 libclang-rt-14-dev
	util-linux strace)

# The packages for the device targets and their tests under emulation:
# aarch64, armhf and mipsel with Debian's musl for them, big-endian mips
# with glibc (Debian has no musl for it).
cross_architectures=(arm64 armhf mipsel)
cross_packages=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-mipsel-linux-gnu
	g++-mips-linux-gnu qemu-user musl-dev:arm64 musl-dev:armhf musl-dev:mipsel)

# The web servers the integration tests run the program under.
server_packages=(lighttpd busybox nginx-light fcgiwrap apache2 civetweb mini-httpd curl)

# The deployment checks: the shells that source records, the package
# checker, debootstrap for the deployer's trial in a clean root, and mmdebstrap and
# piuparts for the package's installs in roots of their own.
deploy_packages=(dash lintian debootstrap mmdebstrap piuparts)

# The model of the coordination: SPIN, and the compiler of its verifiers.
model_packages=(spin gcc)

# project_version: the version CMakeLists.txt sets, which the packages carry.
project_version() {
	sed -nE 's/^project\(session-register VERSION ([0-9.]+).*/\1/p' CMakeLists.txt
}

# Parallel build jobs: all cores.
build_jobs() {
	nproc 2>/dev/null || echo 2
}

# release_commit VERSION: the commit an earlier release was made from, by its
# tag (vVERSION) where the clone has tags, and otherwise as the changelog
# names it; empty when neither knows the release.
release_commit() {
	git rev-parse -q --verify "v$1^{commit}" 2>/dev/null && return 0
	sed -nE "/^session-register \\($1\\)/,/^ -- /s/^  \\* Released from commit ([0-9a-f]{40}).*/\\1/p" \
		packaging/changelog | head -n 1
}

# debian_release: this machine's Debian release, by its code name.
debian_release() {
	(. /etc/os-release && echo "${VERSION_CODENAME:-}")
}

# debian_mirror: the Debian archive that this machine's apt uses for its own
# release (the first source of that suite in /etc/apt/sources.list or
# /etc/apt/sources.list.d/, one-line or deb822), so that the roots the tests
# make fetch from the same place; empty when apt names none.
debian_mirror() {
	local release
	release=$(debian_release)
	{
		cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
			awk -v release="$release" '$1 == "deb" {
				sub(/[ \t]+\[[^]]*\]/, "")
				if ($3 == release) print $2 }'
		cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
			awk -v release="$release" 'BEGIN { RS = "" } {
				uri = ""; deb = 0; suite = 0
				n = split($0, lines, "\n")
				for (i = 1; i <= n; i++) {
					if (lines[i] ~ /^URIs:/) { split(lines[i], words, " "); uri = words[2] }
					if (lines[i] ~ /^Types:.*(^|[ \t])deb([ \t]|$)/) deb = 1
					if (lines[i] ~ "^Suites:(.*[ \t])?" release "([ \t]|$)") suite = 1
				}
				if (uri != "" && deb && suite) print uri }'
	} | head -n 1
}

# latest_release: the newest earlier release, the first the changelog names
# by its version (this release's entry carries @VERSION@ until it is built).
latest_release() {
	sed -nE 's/^session-register \(([0-9][0-9.]*)\).*/\1/p' packaging/changelog | head -n 1
}
