/*
 * Feeds hand-made file statuses, file texts and directory facts to the functions that weigh
 * permissions, find the service's user and its groups, and word the report on a session directory.
 * The tests themselves open no file, so the machine's own users and directories play no part. The
 * report tests start from working(), the facts of a directory without problems, change some of
 * them, and pass them with a subject through report_of() to put_report(). They then look at the
 * text and at the number of errors it returned. The tests share constants and helpers but no
 * changing state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unistd.h>

#include "list/check.hpp"

namespace {

// The reports expected below spell these IDs out, as in "uid 33, groups 33,4242", so a change here
// needs the same change in those texts.
constexpr uid_t web = 33;
constexpr gid_t web_group = 33;
constexpr uid_t other = 1000;
constexpr gid_t shared_group = 4242;
constexpr gid_t other_group = 1000;

struct stat status_of(mode_t mode, uid_t owner, gid_t group)
{
	// The braces zero all members, so a case rests on the three set below and on no stray value.
	struct stat status {};
	status.st_mode = mode;
	status.st_uid = owner;
	status.st_gid = group;
	return status;
}

// web_user takes this array together with its length, 2, and the two must change together. The
// primary group is in the list as well, yet the reports expected below print it once.
const gid_t web_groups[] = {web_group, shared_group};
const principal web_user{web, web_group, web_groups, 2};
// Root has no list of groups, and its report still says "groups 0", which comes from the primary
// group.
const principal root_user{0, 0, nullptr, 0};

// One class decides, the owner's before the group's before the others', and no later class adds to
// it. With mode 0070 the owner may not write though the group's bits are 7; with 0707 a member of
// group 4242 may not read though the others' bits are 7. Root passes over the bits except to run a
// regular file, which takes at least one execute bit: 0001 is enough, 0644 is not.
TEST(MayAccess, WeighsTheBitsOfTheUsersOneClassAsTheKernelDoes)
{
	const struct {
		const char *what;
		struct stat file;
		principal who;
		// The bits of access(2). Where several are given, all must be granted: W_OK | X_OK is what
		// adding an entry to a directory takes.
		access_mode mode;
		bool granted;
	} cases[] = {
	    {"the owner, by the owner's bits", status_of(S_IFDIR | 0700, web, 0), web_user,
	     W_OK | X_OK, true},
	    {"the owner, by those alone though the group may",
	     status_of(S_IFDIR | 0070, web, web_group), web_user, W_OK, false},
	    {"the primary group", status_of(S_IFDIR | 0770, 0, web_group), web_user, W_OK | X_OK,
	     true},
	    {"a supplementary group", status_of(S_IFDIR | 0750, 0, shared_group), web_user, R_OK,
	     true},
	    {"a supplementary group, by the group's bits alone",
	     status_of(S_IFDIR | 0707, 0, shared_group), web_user, R_OK, false},
	    {"others", status_of(S_IFDIR | 0755, 0, 0), web_user, W_OK, false},
	    {"others who may search", status_of(S_IFDIR | 0711, 0, 0), web_user, X_OK, true},
	    {"root reads and writes whatever the bits", status_of(S_IFREG | 0000, other, 0),
	     root_user, R_OK | W_OK, true},
	    {"root searches every directory", status_of(S_IFDIR | 0000, other, 0), root_user, X_OK,
	     true},
	    {"root runs no file that nobody may run", status_of(S_IFREG | 0644, 0, 0), root_user,
	     X_OK, false},
	    {"root runs a file that somebody may run", status_of(S_IFREG | 0001, 0, 0), root_user,
	     X_OK, true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(may_access(c.file, c.who, c.mode), c.granted) << c.what;
}

// With the sticky bit, an entry may go if the user owns the entry, owns the directory, or is root.
// The second argument is the entry's owner: in another user's directory, uid 33 is refused an
// entry of uid 0 but not one of uid 33. Without the bit, at 0777, the entry's owner plays no part.
TEST(MayRemove, KeepsToTheStickyBitsOwners)
{
	const struct stat sticky = status_of(S_IFDIR | 01777, other, 0);
	EXPECT_TRUE(may_remove(status_of(S_IFDIR | 0777, other, 0), other, web_user));
	EXPECT_FALSE(may_remove(sticky, 0, web_user));
	EXPECT_TRUE(may_remove(sticky, web, web_user));
	EXPECT_TRUE(may_remove(status_of(S_IFDIR | 01777, web, 0), 0, web_user));
	EXPECT_TRUE(may_remove(sticky, other, root_user));
}

// Lines of type d and D count, f lines and comments do not, and the first that counts wins:
// webcgi, not other. Fields may be parted by a tab or by several spaces. A user given as "-", or a
// line that ends before that field, means root.
TEST(TmpfilesUser, TakesTheUserOfTheFirstDirectoryLine)
{
	const struct {
		const char *file;
		bool found;
		const char *user;
	} cases[] = {
	    {"# comment\nD /run/session 0700 www-data www-data -\n", true, "www-data"},
	    {"d  /srv/s\t0700 webcgi webcgi 1d\nD /run/x 0700 other other -\n", true, "webcgi"},
	    {"D /run/session 0700 - - -\n", true, "root"},
	    {"D /run/session\n", true, "root"},
	    {"f /run/x 0600 www-data - -\n# D /run/session 0700 a a -\n", false, ""},
	    {"", false, ""},
	};
	for (const auto &c : cases) {
		std::string_view user;
		EXPECT_EQ(tmpfiles_user(c.file, user), c.found) << c.file;
		// Where no line counts, only the result is checked, and nothing is asked of the name.
		if (c.found)
			EXPECT_EQ(user, c.user) << c.file;
	}
}

// The last assignment wins, as in a shell: a and then b yields b. Quotes, a trailing comment and a
// carriage return are dropped, and export may come first. A value that a shell would have to
// expand is unreadable rather than taken as it is written. An empty value is unreadable too, which
// keeps it apart from a file that assigns no user at all.
TEST(DefaultsUser, ReadsTheAssignmentsTheInitScriptSources)
{
	const struct {
		const char *file;
		defaults_said said;
		const char *user;
	} cases[] = {
	    {"", defaults_said::nothing, ""},
	    {"SESSION_DIRECTORY=/srv/s\n# SESSION_USER=x\n", defaults_said::nothing, ""},
	    {"SESSION_USER=webcgi\n", defaults_said::user, "webcgi"},
	    {"  export SESSION_USER='web cgi'  # the server's\n", defaults_said::user, "web cgi"},
	    {"SESSION_USER=\"webcgi\"\r\n", defaults_said::user, "webcgi"},
	    {"SESSION_USER=a\nSESSION_USER=b\n", defaults_said::user, "b"},
	    {"SESSION_USER=$WEB_USER\n", defaults_said::unreadable, ""},
	    {"SESSION_USER=\"$(id -un)\"\n", defaults_said::unreadable, ""},
	    {"SESSION_USER=\n", defaults_said::unreadable, ""},
	};
	for (const auto &c : cases) {
		std::string_view user;
		EXPECT_EQ(defaults_user(c.file, user), c.said) << c.file;
		if (c.said == defaults_said::user)
			EXPECT_EQ(user, c.user) << c.file;
	}
}

// The facts of a directory where requests of www-data succeed.
session_directory_facts working()
{
	// What is not set here keeps its type's default, and those defaults must describe a directory
	// without problems too: cases turn has_locks and may_open_lock_file off, but nothing here
	// turns them on.
	session_directory_facts facts;
	facts.records_directory.may_write = facts.records_directory.may_list = true;
	// A copy, so it must come after both rights are set. From then on the two are independent, and
	// a case that takes a right from both directories has to change both.
	facts.listed_directory = facts.records_directory;
	facts.mode = S_IFDIR | 0700;
	facts.room_known = true;
	facts.inodes_total = 2048;
	facts.inodes_free = 2000;
	facts.kib_total = 8192;
	facts.kib_free = 8000;
	return facts;
}

// Records are created in `directory`, and sweeps look in `listed`. For a prefix that ends in "/"
// all three are the same; for /run/session they are /run/session, /run/ and /run/session/.
check_subject subject_of(std::string_view prefix, std::string_view directory,
                         std::string_view listed)
{
	return check_subject{.prefix = prefix,
	                     .directory = directory,
	                     .listed = listed,
	                     .user_name = "www-data",
	                     .user = web_user,
	                     .source = user_source::package_default};
}

std::string report_of(const check_subject &subject, const session_directory_facts &facts,
                      std::size_t &errors)
{
	char report[8192];
	text_out out = text_into(report);
	errors = put_report(out, subject, facts);
	// A report that outgrew the buffer fails here, which tells a text cut short from one that
	// lacks the expected words.
	EXPECT_FALSE(out.overflowed);
	// The length comes from where writing stopped, so no terminating zero byte is needed.
	return std::string(report, static_cast<std::size_t>(out.at - report));
}

std::size_t lines_beginning(const std::string &report, const std::string &level)
{
	std::size_t count = 0;
	// Steps from one line's start to the next, so a level counts only where it begins a line, not
	// inside a message.
	for (std::size_t at = 0; at < report.size(); at = report.find('\n', at) + 1)
		count += report.compare(at, level.size(), level) == 0 ? 1 : 0;
	return count;
}

// A fact that differs from a directory where requests succeed, whether it
// makes an error or a warning, and words its line must hold: what requests
// meet, and what to do.
struct report_case {
	const char *what;
	// A plain function pointer is enough, since the lambdas of the cases capture nothing.
	void (*differ)(session_directory_facts &facts);
	bool error;
	// Looked for anywhere in the report, so it may be the middle of a line. Where it ends in a
	// line feed, it also fixes where the line ends.
	const char *words;
};

TEST(PutReport, NamesEachProblemOnceWithWhatToDo)
{
	const report_case cases[] = {
	    {"missing",
	     [](session_directory_facts &f) {
		     f.records_directory.way = way_to_directory::missing;
		     // The error line opens with this path as it stands, without the "/" that ends the
		     // session directory's name elsewhere.
		     f.records_directory.way_stop = "/run/session";
	     },
	     true,
	     "error: /run/session: does not exist: every request answers \"ERROR: Failed to "
	     "create session\"; make /run/session/ at every boot, www-data's with mode 0700"},
	    {"not a directory",
	     [](session_directory_facts &f) {
		     f.records_directory.way = way_to_directory::not_a_directory;
		     f.records_directory.way_stop = "/run/session";
	     },
	     true, "error: /run/session: is not a directory: every request"},
	    {"a folder above that may not be searched",
	     [](session_directory_facts &f) {
		     f.records_directory.way = way_to_directory::not_searchable;
		     // The line names the folder that stops the way; the session directory appears in it
		     // only as what cannot be reached.
		     f.records_directory.way_stop = "/srv/";
	     },
	     true,
	     "error: /srv/: www-data may not search it, so no request reaches /run/session/: "
	     "every request answers \"ERROR: Failed to create session\"; let www-data "
	     "search it"},
	    {"read-only",
	     [](session_directory_facts &f) {
		     // Several facts differ, yet one error is expected. On a read-only mount the missing
		     // write permission and the lock file's owner get no line of their own: chown and
		     // chmod, the advice for those, would fail there.
		     f.read_only = true;
		     f.records_directory.may_write = false;
		     f.lock_file_there = true;
		     f.lock_file = lock_file_verdict::someone_elses;
	     },
	     true,
	     "error: /run/session/: its file system is mounted read-only: every request "
	     "answers \"ERROR: Failed to create session\", and nothing is swept; put the "
	     "session directory on a file system mounted read-write"},
	    {"not writable",
	     [](session_directory_facts &f) { f.records_directory.may_write = false; }, true,
	     "www-data may not write it: every request answers \"ERROR: Failed to create "
	     "session\", and nothing is swept; chown www-data: /run/session/ and chmod 0700 "
	     "/run/session/"},
	    {"another user's",
	     [](session_directory_facts &f) {
		     // Both rights are lost, and the copy is renewed to match. One line has to cover
		     // writing and listing, since two would break the count of one below.
		     f.records_directory.may_write = f.records_directory.may_list = false;
		     f.listed_directory = f.records_directory;
	     },
	     true,
	     "error: /run/session/: www-data may neither write nor list it: every request "
	     "answers \"ERROR: Failed to create session\", and nothing is swept; chown "
	     "www-data: /run/session/ and chmod 0700 /run/session/\n"},
	    {"not listable",
	     [](session_directory_facts &f) { f.listed_directory.may_list = false; }, true,
	     "error: /run/session/: www-data may not list it: expired records are never "
	     "swept; chown www-data:"},
	    {"no inodes", [](session_directory_facts &f) { f.inodes_free = 0; }, true,
	     "no free inodes: requests answer \"ERROR: Failed to create session\""},
	    {"no space", [](session_directory_facts &f) { f.kib_free = 0; }, true,
	     "no free space: requests answer \"ERROR: Failed to write sessioninfo\""},
	    {"a lock file that is no regular file",
	     [](session_directory_facts &f) {
		     f.lock_file_there = true;
		     f.lock_file = lock_file_verdict::not_a_regular_file;
	     },
	     true,
	     "error: /run/session/.session-register.lock: is not a regular file: requests "
	     "change nothing there"},
	    {"a lock file open to others",
	     [](session_directory_facts &f) {
		     f.lock_file_there = true;
		     f.lock_file = lock_file_verdict::open_to_others;
	     },
	     true,
	     "may open it, and so hold its locks: requests change nothing there (writers "
	     "answer \"ERROR: Failed to create session\", sweeps remove nothing); chmod 0600 "
	     "/run/session/.session-register.lock"},
	    {"a lock file open to others in a group's directory",
	     [](session_directory_facts &f) {
		     // The advised mode follows the directory's: 0700, as in working(), gives chmod 0600,
		     // and 0770 gives 0660, so the group that shares the directory can still open the lock
		     // file.
		     f.mode = S_IFDIR | 0770;
		     f.lock_file_there = true;
		     f.lock_file = lock_file_verdict::open_to_others;
	     },
	     true, "chmod 0660 /run/session/.session-register.lock"},
	    {"another user's lock file",
	     [](session_directory_facts &f) {
		     f.lock_file_there = true;
		     f.lock_file = lock_file_verdict::someone_elses;
	     },
	     true,
	     "belongs to another user, who may replace it in this directory with the sticky "
	     "bit: requests change nothing there (writers answer \"ERROR: Failed to create "
	     "session\", sweeps remove nothing); chown www-data "
	     "/run/session/.session-register.lock"},
	    {"a lock file the user may not open",
	     [](session_directory_facts &f) {
		     f.lock_file_there = true;
		     // No verdict is set here: a lock file the user cannot open is a finding of its own,
		     // answered with both chown and chmod.
		     f.may_open_lock_file = false;
	     },
	     true,
	     "www-data may not open it for reading and writing: requests change nothing "
	     "there (writers answer \"ERROR: Failed to create session\", sweeps remove "
	     "nothing); chown www-data /run/session/.session-register.lock and chmod 0600"},
	    {"1.3.0's lock file", [](session_directory_facts &f) { f.earlier_lock_file = true; },
	     false,
	     "warning: /run/session/.lock: the lock file of release 1.3.0: requests of this "
	     "release coordinate through it too while it is there, and skip no pass; it "
	     "goes at the next boot, or remove it once no request of 1.3.0 runs"},
	    {"others may write", [](session_directory_facts &f) { f.others_may_write = true; },
	     false,
	     "warning: /run/session/: other users may write it, and so refuse every request "
	     "service by putting a file under the lock file's name first; chmod o-w "
	     "/run/session/"},
	    {"no locks", [](session_directory_facts &f) { f.has_locks = false; }, false,
	     "requests go unguarded"},
	    {"unreadable records", [](session_directory_facts &f) { f.unreadable_records = 40; },
	     false,
	     "warning: /run/session/: 40 records www-data may not read, which its sweeps "
	     "never remove; give them to www-data (chown) or remove them"},
	    {"a temporary", [](session_directory_facts &f) { f.unremovable_temporaries = 1; },
	     false, ": 1 temporary www-data may not remove, which stay once stale"},
	};
	const check_subject subject = subject_of("/run/session/", "/run/session/", "/run/session/");
	for (const report_case &c : cases) {
		// Made anew for each case, so that no difference carries over to the next one.
		session_directory_facts facts = working();
		c.differ(facts);
		std::size_t errors = 0;
		const std::string report = report_of(subject, facts, errors);
		// Searching backwards from position 0 can match only there, so this tests how the report
		// begins.
		EXPECT_EQ(
		    report.rfind("check: /run/session/ for www-data (uid 33, groups 33,4242), "
		                 "the package's default user\n",
		                 0),
		    0U)
		    << c.what << ": " << report;
		EXPECT_EQ(errors, c.error ? 1U : 0U) << c.what;
		EXPECT_NE(report.find(c.words), std::string::npos) << c.what << ": " << report;
		// Errors and warnings are counted together: the changed fact must give one line and must
		// not set off a second finding.
		EXPECT_EQ(lines_beginning(report, "error: ") + lines_beginning(report, "warning: "),
		          1U)
		    << c.what << ": " << report;
		// A warning leaves the closing "ok: " line in place; an error removes it, since that line
		// says that requests can write and sweep.
		EXPECT_EQ(lines_beginning(report, "ok: "), c.error ? 0U : 1U) << c.what;
	}
}

TEST(PutReport, SaysWhereAPrefixWithoutItsSlashPutsRecords)
{
	session_directory_facts facts = working();
	facts.records_directory.may_write = false; // /run/, root's.
	std::size_t errors = 0;
	const std::string report =
	    report_of(subject_of("/run/session", "/run/", "/run/session/"), facts, errors);
	// The missing slash is only a warning and is not counted; the one error is the unwritable
	// /run/.
	EXPECT_EQ(errors, 1U);
	EXPECT_EQ(report.rfind("check: /run/ (the prefix /run/session) for www-data", 0), 0U)
	    << report;
	EXPECT_NE(report.find("warning: /run/session: the prefix has no trailing \"/\": records go "
	                      "into /run/, each named session followed by its session ID, and "
	                      "sweeps list /run/session/ for their IDs; for records in "
	                      "/run/session/, end SESSION_DIR in \"/\"\n"),
	          std::string::npos)
	    << report;
	EXPECT_NE(report.find("error: /run/: www-data may not write it"), std::string::npos)
	    << report;
}

TEST(PutReport, CountsWhatFillsTheDirectoryAndItsFileSystem)
{
	session_directory_facts facts = working();
	facts.records = 12;
	facts.expired = 3;
	std::size_t errors = 0;
	const check_subject subject = subject_of("/run/session/", "/run/session/", "/run/session/");
	std::string report = report_of(subject, facts, errors);
	// Comparing the whole text also fixes the order of its lines: heading, records, room, verdict.
	// The 12 records include the 3 expired ones.
	EXPECT_EQ(report,
	          "check: /run/session/ for www-data (uid 33, groups 33,4242), the "
	          "package's default user\n"
	          "info: /run/session/: 12 records, 3 of them expired and waiting for a "
	          "sweep\n"
	          "info: /run/session/: its file system has 2000 of 2048 inodes and 8000 of "
	          "8192 KiB free\n"
	          "ok: /run/session/: requests of www-data can write and sweep records\n");
	// A total of 0 means that inodes are not counted, so 0 free is no error here, unlike 0 free of
	// 2048 in the case above.
	facts.inodes_total = facts.inodes_free = 0; // A file system that counts none.
	report = report_of(subject, facts, errors);
	EXPECT_NE(report.find("8000 of 8192 KiB free, and no limit on inodes\n"), std::string::npos)
	    << report;
	EXPECT_EQ(errors, 0U);
}

TEST(PutReport, NamesTheUserAndWhereItCameFrom)
{
	check_subject subject = subject_of("/run/session/", "/run/session/", "/run/session/");
	// This source is worded with its file. The option source further down is worded with --user,
	// and source_file, still set by then, does not show in that heading.
	subject.source = user_source::tmpfiles;
	subject.source_file = "/etc/tmpfiles.d/session-register.conf";
	std::size_t errors = 0;
	EXPECT_EQ(report_of(subject, working(), errors)
	              .rfind("check: /run/session/ for www-data (uid 33, groups 33,4242), as "
	                     "/etc/tmpfiles.d/session-register.conf names\n",
	                     0),
	          0U);
	subject.user = root_user;
	subject.user_name = "root";
	subject.source = user_source::option;
	const std::string report = report_of(subject, working(), errors);
	EXPECT_EQ(report.rfind("check: /run/session/ for root (uid 0, groups 0), as --user names; "
	                       "root may read and write whatever the permissions say",
	                       0),
	          0U)
	    << report;
}

} // namespace

namespace {

// The last line has no line feed and must be found all the same, with the largest 32-bit uid. The
// uid of "broken" is no number, so that entry counts as absent, not as uid 0.
constexpr std::string_view passwd_text = "root:x:0:0:root:/root:/bin/sh\n"
                                         "# a comment\n"
                                         "www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin\n"
                                         "broken:x:abc:1::/:/bin/sh\n"
                                         "last:x:4294967295:7::/:/bin/sh";
// Group 33 lists no members, as is usual for a primary group. That membership comes from the
// passwd entry, which is why groups_of() is handed the primary ID.
constexpr std::string_view group_text = "root:x:0:\n"
                                        "www-data:x:33:\n"
                                        "sessions:x:4242:alice,www-data\n"
                                        "www:x:99:www-database\n"
                                        "again:x:33:www-data\n"
                                        "bad:x:-1:www-data";

TEST(UserDatabase, EntriesAreFoundByNameAndByUid)
{
	struct by_name {
		std::string_view name;
		bool found;
		uid_t uid;
		gid_t gid;
	};
	// A name must match the whole first field, so "www" does not find www-data. An empty name and
	// the text of a comment line find nothing.
	const by_name cases[] = {
	    {"root", true, 0, 0},         {"www-data", true, 33, 33},     {"www", false, 0, 0},
	    {"broken", false, 0, 0},      {"last", true, 4294967295U, 7}, {"", false, 0, 0},
	    {"# a comment", false, 0, 0},
	};
	for (const by_name &c : cases) {
		// 1 is not an ID of any entry expected to be found, so a lookup that reports success
		// without setting both values fails.
		uid_t uid = 1;
		gid_t gid = 1;
		EXPECT_EQ(passwd_by_name(passwd_text, c.name, uid, gid), c.found) << c.name;
		if (c.found) {
			EXPECT_EQ(uid, c.uid) << c.name;
			EXPECT_EQ(gid, c.gid) << c.name;
		}
	}
	std::string_view name;
	ASSERT_TRUE(passwd_by_uid(passwd_text, 33, name));
	EXPECT_EQ(name, "www-data");
	EXPECT_FALSE(passwd_by_uid(passwd_text, 34, name));
}

// For primary group 33 the result is 33, then 4242 from "sessions", while "again" only repeats 33.
// A user listed nowhere has the primary group alone. With primary group 1 the IDs would be 1, 4242
// and 33, yet with room for one the result is 2: a result above the room says that the groups did
// not fit, not how many there are.
TEST(UserDatabase, AUsersGroupsAreItsPrimaryAndThoseThatListIt)
{
	gid_t groups[4] = {};
	// The primary group first, a group listing the user once, a member whose
	// name only begins alike not counted, a repeated ID once, a bad ID never.
	ASSERT_EQ(groups_of(group_text, "www-data", 33, groups, 4), 2U);
	EXPECT_EQ(groups[0], 33U);
	EXPECT_EQ(groups[1], 4242U);
	EXPECT_EQ(groups_of(group_text, "nobody", 65534, groups, 4), 1U);
	EXPECT_EQ(groups[0], 65534U);
	// More than there is room for.
	EXPECT_EQ(groups_of(group_text, "www-data", 1, groups, 1), 2U);
}

} // namespace
