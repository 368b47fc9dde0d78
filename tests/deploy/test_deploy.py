#!/usr/bin/env python3
"""The deployment recipes in deploy/ and the reader's contract: records are
safe to source from a POSIX shell, the init script makes an empty session
directory, the boot files leave the web server's user nothing to change
that init starts the server from, a flooded dedicated tmpfs gives a clean
error with every other record intact, and docs/deploying.md shows excerpts
of the recipes as they stand."""

import hashlib
import os
import pwd
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DEPLOY = os.path.join(HERE, "..", "..", "deploy")
import harness
from harness import CREATE_FAILED, OK, RECORD, WRITE_FAILED, live, plant
from user_access import how_user_may_change

IS_ROOT = os.geteuid() == 0


def shells():
    """The POSIX shells a device reads records with: dash, and busybox sh."""
    found = []
    if shutil.which("dash"):
        found.append(["dash"])
    if shutil.which("busybox"):
        found.append(["busybox", "sh"])
    return found


def quote(text):
    """Percent-encodes every byte, so that the query string carries it."""
    return "".join("%%%02X" % b for b in text.encode())


class SourcingRecords(harness.SessionDirTest):

    HOSTILE = ["$(touch {marker})", "`touch {marker}`", "a; touch {marker}", "back\\slash",
               'dou"ble', "$HOME and ${PATH}", "$((1+1))", "tab\there", "*", "~root",
               "x\\", "!", "a|b>c<d"]

    def test_sourcing_a_record_runs_nothing_and_sets_the_stored_text(self):
        self.assertTrue(shells(), "no dash or busybox sh to test with")
        marker = os.path.join(self.root, "ran")
        for shell in shells():
            for text in self.HOSTILE:
                text = text.replace("{marker}", marker)
                with self.subTest(shell=shell[0], text=text):
                    query = "sessionid=s&url=%s&parameters=%s" % (quote(text),
                                                                  text.replace("&", ""))
                    self.assertEqual(self.run_request(query), (OK, 0))
                    out = subprocess.run(
                        shell + ["-c", '. "$1"; printf "%s\\n%s\\n%s" "$URL" "$PARAMETERS" '
                                 '"$VALIDTIME"', "sh", os.path.join(self.dir, "s")],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True,
                        env={"PATH": os.environ["PATH"], "HOME": "/nonexistent"})
                    self.assertEqual(out.stderr, b"")
                    self.assertEqual(out.stdout.decode(),
                                     "%s\n%s\n30" % (text, text.replace("&", "")))
                    self.assertFalse(os.path.exists(marker), "sourcing ran a command")


# What root leaves in the session directory by running the program there by
# hand: the lock file (this release's content: its mark and values, of the
# size the program writes) and a record; and what the web server's user may have
# put there meanwhile: a link to a file of root's, a second name for another
# (in the same file system), and a file of root's that it moved in from a
# folder of its own (a server's pid file, say), none of which may become its.
ROOT_LEFT = r"""
{ printf 'session-register'; head -c $((LOCK_FILE_SIZE - 16)) /dev/zero; } >"$dir/$LOCK_FILE"
printf "URL='x'\nCREATED=1\nVALIDTIME=30\nVALIDTO=31\nDURATION=0\nREFRESH=0\nPARAMETERS='0'\n" \
	>"$dir/abc"
ln -s "$here/victim" "$dir/linked"
printf 'secret\n' >"$dir/../second"
ln "$dir/../second" "$dir/hard"
printf '4242\n' >"$dir/pid"
"""


@unittest.skipUnless(harness.can_mount_privately(), "needs root and 'unshare -m'")
@unittest.skipUnless(harness.has_user("www-data"),
                     "the package's scripts give the session directory to www-data, a user "
                     "this machine does not have")
class MaintainerScripts(harness.SessionDirTest):
    """The package's postinst, run as dpkg runs it, with systemd-tmpfiles and
    without it, in a private mount namespace over a session directory and a
    tmpfiles.d folder of its own."""

    SCENARIO = r"""
set -e
here=$1; script=$2; tmpfiles=$3; branch=$4
mount --make-rprivate /
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -m 0700 /run/session
chown www-data: /run/session
dir=/run/session
# update-rc.d does nothing, whether the host's init system has one or not.
mkdir -p "$here/bin"
printf '#!/bin/sh\n' >"$here/bin/update-rc.d"; chmod 755 "$here/bin/update-rc.d"
PATH=$here/bin:$PATH
if [ "$branch" = systemd ]; then
	mount -t tmpfs tmpfs /usr/lib/tmpfiles.d
	cp "$tmpfiles" /usr/lib/tmpfiles.d/session-register.conf
	[ ! -d /etc/tmpfiles.d ] || mount -t tmpfs tmpfs /etc/tmpfiles.d
else
	for tool in /usr/bin/systemd-tmpfiles /bin/systemd-tmpfiles; do
		[ ! -e "$tool" ] || mount --bind "$here/plain" "$tool"
	done
fi
""" + ROOT_LEFT + r"""
# chown as the postinst meets it: something swaps a link in under the lock
# file's name in the moment before it is given away.
chown=$(command -v chown)
cp "$chown" "$here/real-chown"
{
	echo '#!/bin/sh'
	echo 'for name; do case "$name" in */session/'"$LOCK_FILE"')'
	echo "	ln -s '$here/victim' /run/session/.x && mv -f /run/session/.x /run/session/$LOCK_FILE ;;"
	echo 'esac; done'
	echo "exec '$here/real-chown' \"\$@\""
} >"$here/chown"
chmod 755 "$here/chown"
mount --bind "$here/chown" "$chown"
sh "$script" configure 1.2.0
stat -c '%n %u' "$dir" "$dir"/* "$dir/$LOCK_FILE" "$dir/../second" >"$here/owners"
"""

    def test_what_root_left_goes_to_the_user_and_nothing_else_of_roots(self):
        packaging = os.path.join(HERE, "..", "..", "packaging")
        branches = ["sysvinit"] + (["systemd"] if shutil.which("systemd-tmpfiles") else [])
        for branch in branches:
            with self.subTest(branch=branch):
                victim = plant(self.root, "victim", "root's secret")
                os.chmod(self.root, 0o755)
                with open(os.path.join(self.root, "plain"), "w") as f:
                    f.write("")
                subprocess.run(["unshare", "-m", "sh", "-c", self.SCENARIO, "sh", self.root,
                                os.path.join(packaging, "postinst"),
                                os.path.join(packaging, "tmpfiles.conf"), branch],
                               env=dict(os.environ, LOCK_FILE=harness.LOCK_FILE,
                                        LOCK_FILE_SIZE=str(harness.LOCK_FILE_SIZE)),
                               check=True,
                               timeout=60)
                status = os.stat(victim)
                self.assertEqual((status.st_uid, status.st_gid), (0, 0),
                                 "the postinst gave a file of root's away through a link")
                www = pwd.getpwnam("www-data").pw_uid
                with open(os.path.join(self.root, "owners")) as f:
                    owned = {name: int(uid) for name, uid in
                             (line.rsplit(" ", 1) for line in f.read().splitlines())}
                # The lock file was swapped for a link just before its chown,
                # which gave the link away, and the link only.
                self.assertEqual(owned, {
                    "/run/session": www, "/run/session/abc": www,
                    "/run/session/%s" % harness.LOCK_FILE: www,
                    "/run/session/linked": 0, "/run/session/hard": 0, "/run/session/pid": 0,
                    "/run/session/../second": 0})


class InitScript(harness.SessionDirTest):

    def run_init(self, shell, directory, action="start", env=None):
        """Runs a copy of the init script whose /etc/default file names
        `directory` and this test's user (as root, the one of ID NOBODY)."""
        user = harness.user_name(harness.NOBODY if IS_ROOT else os.geteuid())
        if user is None:
            self.skipTest("the init script takes a user's name, and user %d has none here"
                          % (harness.NOBODY if IS_ROOT else os.geteuid()))
        defaults = os.path.join(self.root, "default")
        with open(defaults, "w") as f:
            f.write("SESSION_DIRECTORY=%s\nSESSION_USER=%s\n" % (directory, user))
        with open(os.path.join(DEPLOY, "session-register.init")) as f:
            script = f.read().replace("defaults=/etc/default/session-register",
                                      "defaults=" + defaults)
        copy = os.path.join(self.root, "init")
        with open(copy, "w") as f:
            f.write(script)
        return subprocess.run(shell + [copy, action], env=dict(os.environ, **(env or {})),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def test_the_callers_environment_names_no_folder_to_empty(self):
        # SESSION_DIR is exported to run the program by hand; the script
        # must not take it, or anything else of its environment, for the
        # folder it empties.
        victim = os.path.join(self.root, "victim")
        os.mkdir(victim)
        plant(victim, "keep", live())
        directory = os.path.join(self.root, "session")
        for shell in shells():
            with self.subTest(shell=shell[0]):
                env = {"SESSION_DIR": victim + "/", "SESSION_DIRECTORY": victim}
                self.assertEqual(self.run_init(shell, directory, "restart", env).returncode, 0)
                self.assertEqual(os.listdir(victim), ["keep"])
                self.assertEqual(os.stat(directory).st_mode & 0o777, 0o700)

    def test_start_makes_an_empty_private_directory(self):
        for shell in shells():
            with self.subTest(shell=shell[0]):
                directory = os.path.join(self.root, shell[0], "session")
                self.assertEqual(self.run_init(shell, directory).returncode, 0)
                self.assertEqual(os.stat(directory).st_mode & 0o777, 0o700)
                if IS_ROOT:
                    self.assertEqual(os.stat(directory).st_uid, harness.NOBODY)
                # Records from before a restart are gone after the next start.
                plant(directory, "old", live())
                plant(directory, ".hidden", "x")
                os.mkdir(os.path.join(directory, "sub"))
                self.assertEqual(self.run_init(shell, directory).returncode, 0)
                self.assertEqual(os.listdir(directory), [])
                self.assertEqual(self.run_init(shell, directory, "bogus").returncode, 3)

    def test_start_never_works_inside_what_the_user_put_there(self):
        # Root empties a directory the web server's user owns, so that user
        # can swap a link in under a folder while root is inside it: the
        # script removes names only, and a folder only when it is empty.
        victim = os.path.join(self.root, "victim")
        os.mkdir(victim)
        plant(victim, "keep", live())
        for shell in shells():
            with self.subTest(shell=shell[0]):
                directory = os.path.join(self.root, shell[0], "session")
                self.assertEqual(self.run_init(shell, directory).returncode, 0)
                os.symlink(victim, os.path.join(directory, "link"))
                os.mkdir(os.path.join(directory, "full"))
                plant(os.path.join(directory, "full"), "inside", live())
                self.assertEqual(self.run_init(shell, directory).returncode, 0)
                self.assertEqual(os.listdir(directory), ["full"])
                self.assertEqual(os.listdir(os.path.join(directory, "full")), ["inside"])
                self.assertEqual(os.listdir(victim), ["keep"])


@unittest.skipUnless(IS_ROOT, "needs root, to give the state folder away as rcS does")
@unittest.skipUnless(harness.has_user("www-data"),
                     "the boot files give the state folder to www-data, a user this machine "
                     "does not have")
class BootFiles(unittest.TestCase):
    """deploy/rcS and deploy/inittab on a device image laid out as
    docs/deploying.md has it, in a scratch root: init runs rcS, then starts
    the server as root from what its line names, which names more in turn.
    The server's user must be able to change none of it, nor the folder
    root writes in, or it could have its own code run as root the next time
    init starts the server."""

    USER = "www-data"
    # The placeholders' values on the device.
    DEVICE = {"ROOT": "/etc/www", "RUN": "/var/run/www", "STATE": "/var/run/www/state",
              "CGI_DIR": "/usr/lib/cgi-bin", "SESSION_DIR": "/var/run/session/", "PORT": "80"}
    # /etc/www/ of the image: each recipe under the name its start command
    # gives it, and www/cgi-bin, a link to the program's folder.
    IMAGE = {"lighttpd.conf": "lighttpd.conf", "busybox-httpd.sh": "busybox-httpd.sh",
             "httpd.conf": "busybox-httpd.conf", "nginx.conf": "nginx.conf",
             "fcgiwrap.sh": "fcgiwrap.sh", "apache2.conf": "apache2.conf",
             "civetweb.sh": "civetweb.sh", "mini_httpd.conf": "mini_httpd.conf"}
    # The boot files as they were when the fault was found: rcS copied
    # /etc/www/ to /var/run/www and gave the copy to www-data, and init
    # started the server from the copy.
    GIVEN_AWAY_RCS = ("#!/bin/sh\nmkdir -p /var/run/www && cp -a /etc/www/. /var/run/www/ && "
                      "chown www-data: /var/run/www\n")
    GIVEN_AWAY_INITTAB = "::sysinit:/etc/init.d/rcS\n::respawn:/bin/sh /var/run/www/busybox-httpd.sh\n"

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="session-register-boot-")
        self.addCleanup(shutil.rmtree, self.scratch)

    def inside(self, path):
        return self.scratch + path

    def boot(self, rcs, inittab):
        """Makes the image, runs `rcs` on it, and yields the ways in which
        the server's user could change what `inittab` starts a server from
        as root, or what that names in turn."""
        www = self.inside(self.DEVICE["ROOT"])
        os.makedirs(os.path.join(www, "www"))
        os.makedirs(self.inside("/var/run"))
        os.symlink(self.DEVICE["CGI_DIR"], os.path.join(www, "www", "cgi-bin"))
        for name, recipe in self.IMAGE.items():
            with open(os.path.join(DEPLOY, recipe)) as f:
                text = f.read()
            for placeholder, value in self.DEVICE.items():
                text = text.replace("@%s@" % placeholder, value)
            self.assertNotRegex(text, r"@[A-Z_]+@", recipe)
            with open(os.path.join(www, name), "w") as f:
                f.write(text)
        script = os.path.join(self.scratch, "rcS")
        with open(script, "w") as f:
            f.write(rcs.replace("/etc/", self.inside("/etc/"))
                    .replace("/var/run/", self.inside("/var/run/")))
        subprocess.run(["sh", script], check=True, timeout=60)
        problems = []

        def judge(path, why):
            if not os.path.lexists(self.inside(path)) and path == why:
                problems.append("%s, which init starts the server from, is not on the image"
                                % path)
            how = how_user_may_change(self.inside(path), self.USER)
            if how:
                problems.append("%s (%s): %s" % (path, why, how.replace(self.scratch, "")))

        names = re.compile(r"(?:%s)(?:/[^\s\"';]*)?" % "|".join(
            re.escape(self.DEVICE[p]) for p in ("ROOT", "RUN")))
        state = self.DEVICE["STATE"]
        for line in re.findall(r"(?m)^#?::respawn:(.*)$", inittab):
            for argument in shlex.split(line)[1:]:
                if argument.startswith("/"):
                    judge(argument, argument)
                    if os.path.isfile(self.inside(argument)):
                        with open(self.inside(argument)) as f:
                            named = names.findall(f.read())
                        for path in named:
                            if path != state and not path.startswith(state + "/"):
                                judge(path, "named in " + argument)
        return problems

    def shipped(self, name):
        with open(os.path.join(DEPLOY, name)) as f:
            return f.read()

    def test_the_user_may_change_nothing_init_starts_the_server_from(self):
        inittab = self.shipped("inittab")
        self.assertEqual(len(re.findall(r"(?m)^#?::respawn:", inittab)), 7, "a line per recipe")
        self.assertEqual(self.boot(self.shipped("rcS"), inittab), [])
        # What the servers write once they are the user goes in the state
        # folder, which must be the user's to write.
        self.assertEqual(os.stat(self.inside(self.DEVICE["STATE"])).st_uid,
                         pwd.getpwnam(self.USER).pw_uid)

    def test_a_server_folder_given_to_the_user_is_found(self):
        problems = self.boot(self.GIVEN_AWAY_RCS, self.GIVEN_AWAY_INITTAB)
        self.assertIn("/var/run/www/busybox-httpd.sh (/var/run/www/busybox-httpd.sh): www-data may "
                      "write /var/run/www, and so put a file of its own in place of "
                      "/var/run/www/busybox-httpd.sh", problems)


def tmpfs_options():
    """The mount options of the dedicated tmpfs, as deploy/ ships them."""
    with open(os.path.join(DEPLOY, "session-tmpfs.fstab")) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                return line.split()[3]
    raise AssertionError("no mount line in deploy/session-tmpfs.fstab")


@unittest.skipUnless(harness.can_mount_privately(),
                     "needs root and 'unshare -m' to mount a tmpfs")
class FloodedTmpfs(harness.SessionDirTest):

    # Mounts the shipped tmpfs (owned by root here, not www-data) in a
    # private mount namespace and registers sessions until it is full.
    SCENARIO = r'''
set -e
dir=$1; out=$2; options=$3; shift 3
mount -t tmpfs -o "$options,uid=0,gid=0" tmpfs "$dir"
i=0
while :; do
    response=$(QUERY_STRING="sessionid=s$i&url=/u$i&validtime=3600&parameters=$PAD" \
               SESSION_DIR="$dir/" "$@" && echo "status 0" || echo "status $?")
    case "$response" in
    *"OK"*"status 0") i=$((i+1)) ;;
    *) printf '%s' "$response" >"$out/response"; break ;;
    esac
    [ $i -lt 100000 ] || break
done
echo $i >"$out/count"
for f in "$dir"/*; do cat "$f"; echo "=== ${f##*/}"; done >"$out/records"
ls -A "$dir" | grep '^\.' >"$out/hidden" || true
'''

    def test_flood_ends_in_a_clean_error_and_keeps_every_record(self):
        shipped = re.sub(r",?(uid|gid)=\d+", "", tmpfs_options())
        # As shipped, the inodes run out first; with less room, the bytes.
        for case, options in (("inodes", shipped),
                              ("bytes", re.sub(r"size=\w+", "size=256k", shipped))):
            pad = "p" * 400
            with self.subTest(runs_out_of=case):
                out = os.path.join(self.root, "out-" + case)
                os.mkdir(out)
                mount = os.path.join(self.root, "mnt-" + case)
                os.mkdir(mount)
                subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                                self.SCENARIO, "sh", mount, out, options] + harness.PROGRAM,
                               env=dict(os.environ, PAD=pad, **harness.SANITIZER_ENV),
                               check=True, timeout=600)
                with open(os.path.join(out, "count")) as f:
                    count = int(f.read())
                with open(os.path.join(out, "response"), "rb") as f:
                    response = f.read()
                self.assertIn(response, (harness.HEADER + b"ERROR: Failed to create session\r\n"
                                         b"status 1",
                                         harness.HEADER + b"ERROR: Failed to write sessioninfo"
                                         b"\r\nstatus 1"))
                with open(os.path.join(out, "records"), "rb") as f:
                    records = f.read().split(b"=== ")
                self.assertGreater(count, 0)
                names = []
                for chunk in records[1:]:
                    name, _, _ = chunk.partition(b"\n")
                    names.append(name.decode())
                bodies = [records[0]] + [c.partition(b"\n")[2] for c in records[1:-1]]
                self.assertEqual(sorted(names), sorted("s%d" % i for i in range(count)))
                for name, body in zip(names, bodies):
                    match = RECORD.match(body)
                    self.assertIsNotNone(match, (name, body))
                    self.assertEqual(match.group(1), b"/u" + name[1:].encode())
                with open(os.path.join(out, "hidden")) as f:
                    self.assertEqual(f.read(), harness.LOCK_FILE + "\n")
                print("\n%s: %d records, then %r" % (options, count, response.splitlines()[2]))


# An excerpt in docs/deploying.md: a fenced block right after a paragraph
# that ends in a link to the file it is taken from and a colon,
# "[`deploy/NAME`](../deploy/NAME):".
EXCERPT = re.compile(r"\[`((?:deploy|packaging)/[^`]+)`\]\(\.\./([^)]*)\):\n\n```[^\n]*\n(.*?)^```$",
                     re.S | re.M)


class DeploymentDocs(unittest.TestCase):
    """docs/deploying.md shows what the tests run, as it stands, and the man
    page the commands an administrator types."""

    ROOT = os.path.join(HERE, "..", "..")

    def text(self, *path):
        # The docs are UTF-8, whatever the locale's encoding.
        with open(os.path.join(self.ROOT, *path), encoding="utf-8") as f:
            return f.read()

    def test_docs_show_each_tested_configuration_as_it_stands(self):
        # Each file the tests run is shown by the lines a reader must see,
        # whole lines one after the other as they stand in the file, and
        # linked, for the rest.
        excerpts = EXCERPT.findall(self.text("docs", "deploying.md"))
        tested = {"deploy/" + name for name in os.listdir(DEPLOY)}
        tested |= {"packaging/tmpfiles.conf", "packaging/lighttpd.conf"}
        self.assertEqual(tested - {path for path, _, _ in excerpts}, set(),
                         "docs/deploying.md shows no excerpt of these")
        for path, target, excerpt in excerpts:
            with self.subTest(configuration=path):
                self.assertEqual(target, path, "the excerpt's link leads elsewhere")
                self.assertTrue(excerpt.strip(), "an empty excerpt")
                self.assertIn("\n" + excerpt, "\n" + self.text(path),
                              "docs/deploying.md does not show %s as it stands" % path)

    def test_the_package_knows_the_copies_it_ships(self):
        # preinst replaces a hand-made copy of a configuration file only
        # when it is one the project shipped; this release's copies must be
        # among them, so that the next release knows them too.
        preinst = self.text("packaging", "preinst.in")
        for source, installed in ((("deploy", "session-register.init"),
                                   "/etc/init.d/session-register"),
                                  (("deploy", "apache2-debian.conf"),
                                   "/etc/apache2/conf-available/session-register.conf"),
                                  (("packaging", "lighttpd.conf"),
                                   "/etc/lighttpd/conf-available/50-session-register.conf")):
            with self.subTest(file=installed):
                with open(os.path.join(self.ROOT, *source), "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                self.assertIn("\n%s  %s\n" % (digest, installed), preinst)

    def test_the_drop_in_shows_the_local_rule_as_it_stands(self):
        drop_in = re.sub(r"(?m)^#   ", "", self.text("packaging", "lighttpd.conf"))
        rule = re.sub(r"(?m)^#.*\n", "", self.text("deploy", "lighttpd-local.conf"))
        self.assertIn(rule, drop_in)

    def test_lighttpd_is_reloaded_in_every_case(self):
        # lighty-enable-mod exits 2 when a module is enabled already, so the
        # reload must not depend on its status.
        commands = "lighty-enable-mod cgi session-register\nservice lighttpd force-reload"
        for path in (("docs", "deploying.md"), ("man", "session-register.8"),
                     ("packaging", "lighttpd.conf")):
            with self.subTest(path=os.path.join(*path)):
                text = re.sub(r"(?m)^#   ", "", self.text(*path))
                self.assertTrue(commands in text, "%s lacks the two commands" % path[-1])
                self.assertFalse("session-register &&" in text, path[-1])


if __name__ == "__main__":
    harness.main()
