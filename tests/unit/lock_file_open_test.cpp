// Opening and judging the lock file: the rule as a table, and the file as a
// request finds or makes it in a directory of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lock_file_fixture.hpp"
#include "session/clock.hpp"
#include "session/lock_file_open.hpp"

namespace {

// Both user numbers are only put into hand-made status structures and compared there, so neither
// account has to exist where the tests run.
constexpr uid_t www = 33;
constexpr uid_t nobody = 65534;

// All fields but the three set here are zero, so a rule that came to read another field, such as
// the group, would see 0 in each row. The default of one link lets a directory's status be made
// from its mode and owner alone.
struct stat status_of(mode_t mode, uid_t owner, nlink_t links = 1)
{
	struct stat status {};
	status.st_mode = mode;
	status.st_uid = owner;
	status.st_nlink = links;
	return status;
}

// The rows are filled in by position: first the file's mode, owner and links, then the user who
// asks, then the directory. `owner` and `user` have the same type, so swapping them compiles and
// tests another case.
struct verdict_case {
	const char *what;
	mode_t mode;
	uid_t owner;
	nlink_t links;
	uid_t user;
	mode_t directory_mode;
	uid_t directory_owner;
	lock_file_verdict verdict;
};

// The rule gets statuses and a user number instead of a path, so files of other users and requests
// by root can be judged here without root's rights.
TEST(JudgeLockFile, IsTheOneRuleForEveryUser)
{
	constexpr auto usable = lock_file_verdict::usable;
	// Outside a sticky directory no row is refused for its owner. In a sticky one the file must
	// belong to the user or to the directory's owner: with user 33 and a directory of user 0, a
	// file of 65534 is someone else's, and root asking in place of 33 changes nothing. Permission
	// for the group is accepted, while a single bit for others, as in 0604 or 0602, is refused.
	const verdict_case cases[] = {
	    {"the user's own", S_IFREG | 0600, www, 1, www, S_IFDIR | 0700, www, usable},
	    {"the directory owner's, for root by hand", S_IFREG | 0600, www, 1, 0, S_IFDIR | 0700,
	     www, usable},
	    {"a group member's, for root in root's group directory", S_IFREG | 0660, www, 1, 0,
	     S_IFDIR | 0770, 0, usable},
	    {"a group member's, for another member", S_IFREG | 0660, www, 1, nobody, S_IFDIR | 0770,
	     0, usable},
	    {"root's, for the web server's user", S_IFREG | 0660, 0, 1, www, S_IFDIR | 0770, 0,
	     usable},
	    {"linked twice", S_IFREG | 0600, www, 2, www, S_IFDIR | 01777, 0, usable},
	    {"the user's own, in a sticky directory", S_IFREG | 0600, www, 1, www, S_IFDIR | 01777,
	     0, usable},
	    {"the sticky directory owner's", S_IFREG | 0600, www, 1, nobody, S_IFDIR | 01777, www,
	     usable},
	    {"another user's, in a sticky directory", S_IFREG | 0600, nobody, 1, www,
	     S_IFDIR | 01777, 0, lock_file_verdict::someone_elses},
	    {"another user's, in a sticky directory, for root", S_IFREG | 0600, nobody, 1, 0,
	     S_IFDIR | 01777, www, lock_file_verdict::someone_elses},
	    {"readable by others", S_IFREG | 0604, www, 1, www, S_IFDIR | 0700, www,
	     lock_file_verdict::open_to_others},
	    {"writable by others", S_IFREG | 0602, www, 1, www, S_IFDIR | 0700, www,
	     lock_file_verdict::open_to_others},
	    {"a FIFO", S_IFIFO | 0600, www, 1, www, S_IFDIR | 0700, www,
	     lock_file_verdict::not_a_regular_file},
	    {"a directory", S_IFDIR | 0700, www, 1, www, S_IFDIR | 0700, www,
	     lock_file_verdict::not_a_regular_file},
	    {"a link", S_IFLNK | 0777, www, 1, www, S_IFDIR | 0700, www,
	     lock_file_verdict::not_a_regular_file},
	};
	for (const verdict_case &c : cases) {
		struct stat directory = status_of(c.directory_mode, c.directory_owner);
		EXPECT_EQ(judge_lock_file(status_of(c.mode, c.owner, c.links), c.user, directory),
		          c.verdict)
		    << c.what;
	}
}

// The directory's write bit for the group decides: 0750 lets the group read but not write, so the
// file stays at 0600. Even 01777 gives no more than 0660, since a file with a bit for others would
// be refused by judge_lock_file().
TEST(LockFileMode, LetsEveryoneWhoMayWriteTheDirectoryCoordinate)
{
	EXPECT_EQ(lock_file_mode(S_IFDIR | 0700), 0600U);
	EXPECT_EQ(lock_file_mode(S_IFDIR | 0750), 0600U);
	EXPECT_EQ(lock_file_mode(S_IFDIR | 0770), 0660U);
	EXPECT_EQ(lock_file_mode(S_IFDIR | 01777), 0660U);
}

// The names in the test's directory.
std::vector<std::string> names_in(const std::string &path)
{
	std::vector<std::string> names;
	DIR *dir = ::opendir(path.c_str());
	// A directory that can't be opened yields an empty list, which the caller's comparison with
	// one expected name reports as a failure.
	while (const dirent *entry = dir != nullptr ? ::readdir(dir) : nullptr) {
		if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
			names.emplace_back(entry->d_name);
	}
	if (dir != nullptr)
		::closedir(dir);
	return names;
}

TEST_F(LockFileTest, IsMadeWithItsWholeContentBeforeItsNameAndKept)
{
	// SetUp() has just made the directory, so nothing is there to be found and this call has to
	// make the file.
	opened_lock_file made = open_lock_file(dir_fd_);
	ASSERT_EQ(made.found, lock_file_found::usable);
	EXPECT_TRUE(made.bound_kept);
	EXPECT_EQ(made.previous, previous_release::absent);
	// No temporary is left beside it.
	EXPECT_EQ(names_in(path_), std::vector<std::string>{lock_file_name});
	struct stat first {};
	// lstat() doesn't follow a link, so the checks below are about the name itself and not about
	// what it might point to.
	ASSERT_EQ(::lstat(at(lock_file_name).c_str(), &first), 0);
	EXPECT_TRUE(S_ISREG(first.st_mode));
	// mkdtemp() makes the directory with mode 0700, hence 0600 here. The mask 07777 drops the file
	// type but keeps the set-id and sticky bits, so a stray one of those would fail too.
	EXPECT_EQ(first.st_mode & 07777, 0600U);
	EXPECT_EQ(first.st_size, static_cast<off_t>(lock_file_size));
	EXPECT_EQ(first.st_uid, ::geteuid());
	// Its content is this protocol's, with a bound that skips no pass.
	unsigned char bytes[lock_file_size + 1];
	const int fd = ::open(at(lock_file_name).c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	// The buffer has room for one byte more than the content, so a file that is too long gives a
	// longer length here and isn't cut to the right one.
	const ssize_t length = ::read(fd, bytes, sizeof bytes);
	::close(fd);
	sweep_bound bound;
	ASSERT_EQ(decode_content(bytes, static_cast<std::size_t>(length), bound),
	          content_kind::kept);
	EXPECT_FALSE(may_skip_pass(bound, uptime_nanoseconds()));
	// The next request opens the same file.
	const opened_lock_file again = open_lock_file(dir_fd_);
	ASSERT_EQ(again.found, lock_file_found::usable);
	EXPECT_TRUE(again.bound_kept);
	struct stat later {};
	ASSERT_EQ(::lstat(at(lock_file_name).c_str(), &later), 0);
	// An equal inode number shows that the second call opened the file that was there and put no
	// new one in its place.
	EXPECT_EQ(later.st_ino, first.st_ino);
}

TEST_F(LockFileTest, IsMadeForTheGroupWhereTheGroupMayWrite)
{
	// The mode has to change before the lock file is made, as it is the directory's mode at that
	// moment that the file's mode is derived from.
	ASSERT_EQ(::fchmod(dir_fd_, 0770), 0);
	make_lock_file();
	struct stat made {};
	ASSERT_EQ(::lstat(at(lock_file_name).c_str(), &made), 0);
	// The process's umask must not show in the result: under 022, a plain open() asking for 0660
	// would make a file of 0640, which the group could not write.
	EXPECT_EQ(made.st_mode & 07777, 0660U);
	struct stat directory {};
	ASSERT_EQ(::fstat(dir_fd_, &directory), 0);
	// The group bits help only if the file's group is the one that may write the directory.
	EXPECT_EQ(made.st_gid, directory.st_gid);
}

TEST_F(LockFileTest, WhatTheRuleRefusesIsNeverUsedOrChanged)
{
	struct refused {
		const char *what;
		// A plain function pointer, so the lambdas below can't capture anything. A failed ASSERT
		// inside one returns from the lambda alone; the lstat() after the call then stops the test
		// if nothing was made.
		void (*make)(const std::string &path);
	};
	const refused cases[] = {
	    {"a FIFO", [](const std::string &path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
	    {"a directory",
	     [](const std::string &path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
	    {"a link", [](const std::string &path) { ASSERT_EQ(::symlink("x", path.c_str()), 0); }},
	    {"readable by others",
	     [](const std::string &path) {
		     const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
		     ASSERT_GE(fd, 0);
		     // Set after the open, because a umask such as 077 would strip the bit for others, and
		     // the file would then be one that the rule accepts.
		     ASSERT_EQ(::fchmod(fd, 0604), 0);
		     ::close(fd);
	     }},
	};
	for (const refused &c : cases) {
		c.make(at(lock_file_name));
		struct stat before {};
		// The link points to a name that doesn't exist, so stat() would fail here where lstat()
		// describes the link.
		ASSERT_EQ(::lstat(at(lock_file_name).c_str(), &before), 0);
		// Nothing has the other end of the FIFO open, so a blocking open for reading alone would
		// hang the test at this call.
		const opened_lock_file found = open_lock_file(dir_fd_);
		EXPECT_EQ(found.found, lock_file_found::unusable) << c.what;
		EXPECT_FALSE(found.file.is_open()) << c.what;
		struct stat after {};
		ASSERT_EQ(::lstat(at(lock_file_name).c_str(), &after), 0);
		// Together these show that the refused file was neither replaced nor given a mode that
		// would have made it acceptable.
		EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
		EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
		// The name must be free for the next row, as mkfifo(), mkdir() and symlink() fail on an
		// existing one. One row makes a directory, which unlink() would not remove.
		const std::string remove = "rm -rf '" + at(lock_file_name) + "'";
		ASSERT_EQ(std::system(remove.c_str()), 0);
	}
}

TEST_F(LockFileTest, AFileOfAnotherSizeOrASecondNameIsUsedForItsLocksAlone)
{
	struct found_case {
		const char *what;
		const char *content;
		bool second_name;
	};
	const found_case cases[] = {
	    {"linked in from elsewhere", "untouched", true},
	    {"of another size", "untouched", false},
	};
	for (const found_case &c : cases) {
		const std::string elsewhere = at("elsewhere");
		const int fd = ::open(elsewhere.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
		ASSERT_GE(fd, 0);
		// Nine is the length of "untouched"; a row with other content needs this number and the
		// size checked below changed with it.
		ASSERT_EQ(::write(fd, c.content, 9), 9);
		::close(fd);
		// link() leaves the file with two names, rename() with one. After a rename the last
		// unlink() of the row finds nothing, and its result is ignored.
		if (c.second_name)
			ASSERT_EQ(::link(elsewhere.c_str(), at(lock_file_name).c_str()), 0);
		else
			ASSERT_EQ(::rename(elsewhere.c_str(), at(lock_file_name).c_str()), 0);
		const opened_lock_file found = open_lock_file(dir_fd_);
		EXPECT_EQ(found.found, lock_file_found::usable) << c.what;
		// The file still serves for locking, but its content is not taken over: a bound written
		// into it would have grown it past the nine bytes checked below.
		EXPECT_FALSE(found.bound_kept) << c.what;
		struct stat status {};
		ASSERT_EQ(::stat(at(lock_file_name).c_str(), &status), 0);
		EXPECT_EQ(status.st_size, 9) << c.what;
		::unlink(at(lock_file_name).c_str());
		::unlink(elsewhere.c_str());
	}
}

struct previous_rule_case {
	const char *what;
	mode_t mode;
	uid_t owner;
	nlink_t links;
	uid_t user;
	mode_t directory_mode;
	uid_t directory_owner;
	// What a sweep makes of it: a trusted file's lock is enough to delete under, a partly trusted
	// one is locked but names are moved aside, and an untrusted one is not locked at all.
	previous_standing standing;
};

TEST(JudgePreviousLockFile, AsThatReleaseTrustedIt)
{
	constexpr auto trusted = previous_standing::trusted;
	constexpr auto partly = previous_standing::partly_trusted;
	constexpr auto untrusted = previous_standing::untrusted;
	// This rule is stricter about the file than the present one: a second name or a write bit for
	// the group makes it untrusted, where judge_lock_file() accepts both. The directory then
	// decides between the other two: the same 0600 file of user 33 is trusted under 0700 and
	// partly trusted under 0770.
	const previous_rule_case cases[] = {
	    {"the web server's, in its own directory", S_IFREG | 0600, www, 1, www, S_IFDIR | 0700,
	     www, trusted},
	    {"the same, for root by hand", S_IFREG | 0600, www, 1, 0, S_IFDIR | 0700, www, trusted},
	    {"the owner's where the group may write: a member could not open it", S_IFREG | 0600,
	     www, 1, nobody, S_IFDIR | 0770, www, partly},
	    {"a member's in root's group directory", S_IFREG | 0600, www, 1, 0, S_IFDIR | 0770, 0,
	     partly},
	    {"its group may write it", S_IFREG | 0620, www, 1, www, S_IFDIR | 0700, www, untrusted},
	    {"with a second name", S_IFREG | 0600, www, 2, www, S_IFDIR | 0700, www, untrusted},
	    {"a FIFO", S_IFIFO | 0600, www, 1, www, S_IFDIR | 0700, www, untrusted},
	    {"another user's in a sticky directory, for a third user", S_IFREG | 0600, nobody, 1,
	     www, S_IFDIR | 01777, 0, untrusted},
	    {"the same, for root, whose sweep may remove that user's records", S_IFREG | 0600,
	     nobody, 1, 0, S_IFDIR | 01777, 0, partly},
	    {"the user's own in a sticky directory", S_IFREG | 0600, www, 1, www, S_IFDIR | 01777,
	     0, partly},
	};
	for (const previous_rule_case &c : cases) {
		struct stat directory {};
		directory.st_mode = c.directory_mode;
		directory.st_uid = c.directory_owner;
		EXPECT_EQ(judge_previous_lock_file(status_of(c.mode, c.owner, c.links), c.user,
		                                   directory),
		          c.standing)
		    << c.what;
	}
}

struct previous_case {
	const char *what;
	void (*make)(const std::string &path);
	previous_standing expected;
	// Whether the file is handed back open, which goes with the standing: open when trusted or
	// partly trusted, closed when untrusted.
	bool open;
	// Giving a file to another user takes root's rights, so such a row is left out for anyone
	// else.
	bool root_only;
};

// The mode is set by fchmod() so that it doesn't depend on the umask: under 022, creating with
// 0620 would give 0600, and the row meant as untrusted would come out trusted.
void make_regular(const std::string &path, mode_t mode)
{
	const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(::fchmod(fd, mode), 0);
	::close(fd);
}

TEST_F(LockFileTest, ThePreviousReleasesLockFileIsJudgedAsThatReleaseTrustedIt)
{
	const previous_case cases[] = {
	    {"as it made it, the directory owner's",
	     [](const std::string &path) { make_regular(path, 0600); }, previous_standing::trusted,
	     true, false},
	    {"its group may write it", [](const std::string &path) { make_regular(path, 0620); },
	     previous_standing::untrusted, false, false},
	    {"with a second name",
	     [](const std::string &path) {
		     make_regular(path, 0600);
		     // The second name starts with the first, so the pattern in the loop's `rm` removes
		     // both before the next row.
		     ASSERT_EQ(::link(path.c_str(), (path + "-second").c_str()), 0);
	     },
	     previous_standing::untrusted, false, false},
	    {"a FIFO", [](const std::string &path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
	     previous_standing::untrusted, false, false},
	    {"a link", [](const std::string &path) { ASSERT_EQ(::symlink("x", path.c_str()), 0); },
	     previous_standing::untrusted, false, false},
	    {"another user's, trusted by that user's requests alone",
	     [](const std::string &path) {
		     make_regular(path, 0600);
		     ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
	     },
	     previous_standing::partly_trusted, true, true},
	};
	for (const previous_case &c : cases) {
		if (c.root_only && ::geteuid() != 0)
			continue;
		const std::string remove = "rm -rf '" + at(previous_lock_file_name) + "'*";
		ASSERT_EQ(std::system(remove.c_str()), 0);
		// Asked before the row's file is made, this shows that the last row was cleared away, so
		// the answer after it is due to this row's file.
		EXPECT_EQ(open_lock_file(dir_fd_).previous, previous_release::absent) << c.what;
		c.make(at(previous_lock_file_name));
		// open_lock_file() reports that the name exists and doesn't judge it: an untrusted file,
		// or a link that leads nowhere, counts as beside too. The judgement comes from
		// open_previous_lock_file().
		EXPECT_EQ(open_lock_file(dir_fd_).previous, previous_release::beside) << c.what;
		const previous_lock_file found = open_previous_lock_file(dir_fd_);
		EXPECT_EQ(found.standing, c.expected) << c.what;
		EXPECT_EQ(found.file.is_open(), c.open) << c.what;
	}
	// Where the directory's group may write it, a member of the group could
	// not open the owner's file, and went on without a lock.
	const std::string remove = "rm -rf '" + at(previous_lock_file_name) + "'*";
	ASSERT_EQ(std::system(remove.c_str()), 0);
	make_regular(at(previous_lock_file_name), 0600);
	// The file is the same as in the first row of the table, which was trusted; the directory's
	// new mode alone lowers it to partly trusted.
	ASSERT_EQ(::fchmod(dir_fd_, 0770), 0);
	EXPECT_EQ(open_previous_lock_file(dir_fd_).standing, previous_standing::partly_trusted);
	// In a directory with the sticky bit another user's is left alone by
	// that user's requests and this one's alike, unless this request is root
	// or the directory's owner, whose sweep may remove that user's records.
	if (::geteuid() == 0) {
		// Run as root, the test also owns the directory that SetUp() made, so the asking user is
		// both root and the directory's owner here.
		ASSERT_EQ(::chown(at(previous_lock_file_name).c_str(), 65534, 65534), 0);
		ASSERT_EQ(::fchmod(dir_fd_, 01777), 0);
		EXPECT_EQ(open_previous_lock_file(dir_fd_).standing,
		          previous_standing::partly_trusted);
		// One that no request of that release trusted asks for no lock: its
		// locks, which anyone may hold, refuse nothing.
		ASSERT_EQ(::chmod(at(previous_lock_file_name).c_str(), 0666), 0);
		// Owner and directory are as in the check before, so the file's mode alone takes it from
		// partly trusted to untrusted.
		EXPECT_EQ(open_previous_lock_file(dir_fd_).standing, previous_standing::untrusted);
	}
}

} // namespace
