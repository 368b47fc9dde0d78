// The lock file's unit in this process: a directory of the test's own, bytes
// of the lock file held through the test's own open file descriptions (which
// conflict with the unit's as another process's would), and the unit's
// answers.  This build of the core library waits for a moment where the
// program waits for seconds.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "session/clock.hpp"
#include "session/lock_file.hpp"
#include <algorithm>

namespace {

constexpr uid_t www = 33;
constexpr uid_t nobody = 65534;

struct stat status_of(mode_t mode, uid_t owner, nlink_t links = 1)
{
	struct stat status {};
	status.st_mode = mode;
	status.st_uid = owner;
	status.st_nlink = links;
	return status;
}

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

TEST(JudgeLockFile, IsTheOneRuleForEveryUser)
{
	constexpr auto usable = lock_file_verdict::usable;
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

TEST(LockFileMode, LetsEveryoneWhoMayWriteTheDirectoryCoordinate)
{
	EXPECT_EQ(lock_file_mode(S_IFDIR | 0700), 0600U);
	EXPECT_EQ(lock_file_mode(S_IFDIR | 0750), 0600U);
	EXPECT_EQ(lock_file_mode(S_IFDIR | 0770), 0660U);
	EXPECT_EQ(lock_file_mode(S_IFDIR | 01777), 0660U);
}

TEST(MeansNoLocks, OnlyErrorsOfNoLocksAtAllLetARequestGoUnguarded)
{
	for (const int error : {EINVAL, EOPNOTSUPP, ENOSYS})
		EXPECT_TRUE(means_no_locks(error)) << error;
	for (const int error : {ENOLCK, ENOMEM, EDEADLK, EBADF, EINTR, EIO, EAGAIN, EACCES, ESTALE})
		EXPECT_FALSE(means_no_locks(error)) << error;
}

TEST(FreshStamps, SpanTheStampsOfTheLastWait)
{
	const byte_range fresh = fresh_stamps(1000);
	EXPECT_EQ(fresh.start, stamp_at(1000 - fresh_wait_seconds));
	EXPECT_EQ(fresh.start + fresh.length - 1, stamp_at(1000));
	// Early in a boot the range begins at the first stamp.
	const byte_range early = fresh_stamps(5);
	EXPECT_EQ(early.start, stamp_at(0));
	EXPECT_EQ(early.length, 6);
	// No stamp lies before the turns' bytes or the users', or past the
	// largest offset.
	EXPECT_EQ(stamp_at(0), stamp_byte);
	EXPECT_GT(stamp_byte, user_at(static_cast<uid_t>(-1)));
	EXPECT_GT(stamp_at(UINT64_MAX), stamp_byte);
	EXPECT_GT(fresh_stamps(UINT64_MAX).length, 0);
}

TEST(LockFileContent, IsReadBackOnlyWholeAndOnlyAsTheProgramWritesIt)
{
	lock_file_content written;
	written.due = 4711;
	written.pending = 815;
	written.passed = 123456789;
	unsigned char bytes[lock_file_size];
	encode_content(written, bytes);
	lock_file_content read;
	ASSERT_TRUE(decode_content(bytes, sizeof bytes, read));
	EXPECT_EQ(read.due, 4711U);
	EXPECT_EQ(read.pending, 815U);
	EXPECT_EQ(read.passed, 123456789U);
	// A byte of any value caught half written, or of the mark, is not read.
	for (std::size_t at = 0; at < lock_file_size; ++at) {
		unsigned char torn[lock_file_size];
		std::copy(std::begin(bytes), std::end(bytes), torn);
		torn[at] ^= 0x5a;
		EXPECT_FALSE(decode_content(torn, sizeof torn, read)) << "byte " << at;
	}
	// Nor a file of another length: another file, or one cut short.
	EXPECT_FALSE(decode_content(bytes, sizeof bytes - 1, read));
	const unsigned char none[lock_file_size] = {};
	EXPECT_FALSE(decode_content(none, sizeof none, read));
}

struct skip_case {
	const char *what;
	std::uint64_t due;
	std::uint64_t passed_ns;
	std::uint64_t now_ns;
	bool skips;
};

TEST(MaySkipPass, OnlyWhereNothingCanBeDueAndAFullPassBeganAMomentAgo)
{
	constexpr std::uint64_t second = nanoseconds_per_second;
	constexpr std::uint64_t now = 1000 * second + 1; // Uptime 1001, as rounded up.
	const skip_case cases[] = {
	    {"nothing due, a pass a moment ago", 5000, now - 1000, now, true},
	    {"due this very second: not yet removed", 1001, now - 1000, now, true},
	    {"due a second ago", 1000, now - 1000, now, false},
	    {"a pass as long ago as the interval", 5000, now - full_pass_interval_ns, now, false},
	    {"a pass just within the interval", 5000, now - full_pass_interval_ns + 1, now, true},
	    {"a pass of an earlier boot, later than now", 5000, now + 1, now, false},
	    {"no pass yet", 5000, 0, now, false},
	    {"a new lock file", lock_file_content{}.due, lock_file_content{}.passed, now, false},
	};
	for (const skip_case &c : cases) {
		lock_file_content content;
		content.due = c.due;
		content.passed = c.passed_ns;
		EXPECT_EQ(may_skip_pass(content, c.now_ns), c.skips) << c.what;
	}
}

// A directory of the test's own, with the test's own open file descriptions
// of the lock file beside the unit's.
class LockFileTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		char pattern[] = "/tmp/lock-file-test-XXXXXX";
		ASSERT_NE(::mkdtemp(pattern), nullptr);
		path_ = pattern;
		dir_fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		ASSERT_GE(dir_fd_, 0);
	}

	void TearDown() override
	{
		for (const int fd : held_)
			::close(fd);
		::close(dir_fd_);
		const std::string remove = "rm -rf '" + path_ + "'";
		ASSERT_EQ(std::system(remove.c_str()), 0);
	}

	std::string at(const char *name) const
	{
		return path_ + "/" + name;
	}

	// Holds `length` bytes from `start` of the lock file through an open file
	// description of the test's own, for as long as the test runs.
	void hold(off_t start, off_t length = 1, short type = F_WRLCK)
	{
		const int fd = ::open(at(lock_file_name).c_str(), O_RDWR | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		held_.push_back(fd);
		struct flock lock {};
		lock.l_type = type;
		lock.l_whence = SEEK_SET;
		lock.l_start = start;
		lock.l_len = length;
		ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
	}

	// Lets go of everything the test holds.
	void let_go()
	{
		for (const int fd : held_)
			::close(fd);
		held_.clear();
	}

	// True when some open file description other than a new one of the test's
	// holds a lock on one of the bytes.
	bool held(off_t start, off_t length = 1) const
	{
		const int fd = ::open(at(lock_file_name).c_str(), O_RDWR | O_CLOEXEC);
		struct flock lock {};
		lock.l_type = F_WRLCK;
		lock.l_whence = SEEK_SET;
		lock.l_start = start;
		lock.l_len = length;
		const bool found =
		    fd >= 0 && ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
		::close(fd);
		return found;
	}

	void make_lock_file()
	{
		lock_file made = open_lock_file(dir_fd_);
		ASSERT_EQ(made.lock_directory(false), directory_lock::held);
	}

	std::string path_;
	int dir_fd_ = -1;
	std::vector<int> held_;
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// How long the test waits at most for a thread of its own to get as far as a
// lock: on a loaded machine, a thread may be started long after it was made.
constexpr double thread_start_seconds = 10.0;

TEST_F(LockFileTest, IsMadeOnceWithTheProgramsContentAndKept)
{
	{
		lock_file made = open_lock_file(dir_fd_);
		EXPECT_EQ(made.lock_directory(false), directory_lock::held);
	}
	struct stat first {};
	ASSERT_EQ(::lstat(at(lock_file_name).c_str(), &first), 0);
	EXPECT_TRUE(S_ISREG(first.st_mode));
	EXPECT_EQ(first.st_mode & 07777, 0600U);
	EXPECT_EQ(first.st_size, static_cast<off_t>(lock_file_size));
	EXPECT_EQ(first.st_uid, ::geteuid());
	lock_file again = open_lock_file(dir_fd_);
	EXPECT_EQ(again.lock_directory(true), directory_lock::held);
	EXPECT_TRUE(again.unlock_directory());
	struct stat later {};
	ASSERT_EQ(::lstat(at(lock_file_name).c_str(), &later), 0);
	EXPECT_EQ(later.st_ino, first.st_ino);
	// Its content is the program's own, with a bound that skips no pass.
	unsigned char bytes[lock_file_size + 1];
	const int fd = ::open(at(lock_file_name).c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	const ssize_t length = ::read(fd, bytes, sizeof bytes);
	::close(fd);
	lock_file_content content;
	ASSERT_TRUE(decode_content(bytes, static_cast<std::size_t>(length), content));
	EXPECT_FALSE(may_skip_pass(content, uptime_nanoseconds()));
}

TEST_F(LockFileTest, IsMadeForTheGroupWhereTheGroupMayWrite)
{
	ASSERT_EQ(::fchmod(dir_fd_, 0770), 0);
	make_lock_file();
	struct stat made {};
	ASSERT_EQ(::lstat(at(lock_file_name).c_str(), &made), 0);
	EXPECT_EQ(made.st_mode & 07777, 0660U);
}

TEST_F(LockFileTest, WhatTheRuleRefusesIsNeverUsedOrChanged)
{
	struct refused {
		const char *what;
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
		     ASSERT_EQ(::fchmod(fd, 0604), 0);
		     ::close(fd);
	     }},
	};
	for (const refused &c : cases) {
		c.make(at(lock_file_name));
		struct stat before {};
		ASSERT_EQ(::lstat(at(lock_file_name).c_str(), &before), 0);
		lock_file lock = open_lock_file(dir_fd_);
		EXPECT_EQ(lock.lock_directory(false), directory_lock::not_had) << c.what;
		EXPECT_EQ(lock.lock_directory(true), directory_lock::not_had) << c.what;
		EXPECT_EQ(lock.take_sweep_turn(), sweep_turn::skip) << c.what;
		struct stat after {};
		ASSERT_EQ(::lstat(at(lock_file_name).c_str(), &after), 0);
		EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
		EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
		const std::string remove = "rm -rf '" + at(lock_file_name) + "'";
		ASSERT_EQ(std::system(remove.c_str()), 0);
	}
}

TEST_F(LockFileTest, ASecondLinkEndsNoCoordinationAndAFileNotMadeSoIsNeverWritten)
{
	// A file already there under the name, linked in from elsewhere: it is
	// used for its locks, and its bytes stay as they were.
	const std::string elsewhere = at("elsewhere");
	const int fd = ::open(elsewhere.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(::write(fd, "untouched", 9), 9);
	::close(fd);
	ASSERT_EQ(::link(elsewhere.c_str(), at(lock_file_name).c_str()), 0);
	lock_file lock = open_lock_file(dir_fd_);
	EXPECT_EQ(lock.take_sweep_turn(), sweep_turn::run);
	EXPECT_TRUE(held(running_byte));
	EXPECT_EQ(lock.lock_directory(true), directory_lock::held);
	EXPECT_TRUE(lock.unlock_directory());
	struct stat status {};
	ASSERT_EQ(::stat(elsewhere.c_str(), &status), 0);
	EXPECT_EQ(status.st_size, 9);
	EXPECT_EQ(status.st_nlink, 2U);
}

struct directory_case {
	const char *what;
	bool exclusive;
	short held_as; // F_UNLCK where the test holds nothing.
	directory_lock expected;
	bool waits;
};

TEST_F(LockFileTest, TheDirectoryLockIsHadOrNotWithinTheBudget)
{
	const directory_case cases[] = {
	    {"a writer, nothing held", false, F_UNLCK, directory_lock::held, false},
	    {"a sweep, nothing held", true, F_UNLCK, directory_lock::held, false},
	    {"a writer beside another writer", false, F_RDLCK, directory_lock::held, false},
	    {"a sweep behind a writer", true, F_RDLCK, directory_lock::not_had, true},
	    {"a writer behind a sweep", false, F_WRLCK, directory_lock::not_had, true},
	};
	make_lock_file();
	for (const directory_case &c : cases) {
		if (c.held_as != F_UNLCK)
			hold(directory_byte, 1, c.held_as);
		lock_file lock = open_lock_file(dir_fd_);
		const auto started = std::chrono::steady_clock::now();
		EXPECT_EQ(lock.lock_directory(c.exclusive), c.expected) << c.what;
		const double waited = seconds_since(started);
		EXPECT_EQ(waited > 0.1, c.waits) << c.what << ": waited " << waited << " s";
		EXPECT_LT(waited, 2.0) << c.what;
		if (c.waits) {
			// The budget is the request's: once spent, no attempt waits (an
			// attempt that did would wait the whole budget again, twice
			// what a loaded machine may take for one that does not).
			const auto again = std::chrono::steady_clock::now();
			EXPECT_EQ(lock.lock_directory(c.exclusive), directory_lock::not_had);
			EXPECT_LT(seconds_since(again), 0.1) << c.what;
		}
		if (c.expected == directory_lock::held) {
			EXPECT_TRUE(held(directory_byte)) << c.what;
			EXPECT_TRUE(lock.unlock_directory()) << c.what;
		}
		let_go();
		EXPECT_FALSE(held(directory_byte)) << c.what;
	}
}

// What the test holds when a request takes its turn, and what the request
// then does.  A stamp's age is in seconds before now; a negative age is none.
// The waiter is of this user, or of another.
struct turn_case {
	const char *what;
	bool running;
	bool next;
	long stamp_age;
	bool same_user;
	sweep_turn expected;
	bool waits;
};

TEST_F(LockFileTest, TurnsFollowTheHeldBytesAndTheStampsAge)
{
	const long fresh = static_cast<long>(fresh_wait_seconds);
	const turn_case cases[] = {
	    {"nothing held", false, false, -1, true, sweep_turn::run, false},
	    {"a fresh waiter woken, and this request first", false, true, 0, true, sweep_turn::skip,
	     false},
	    {"a waiter as old as a wait", false, true, fresh, true, sweep_turn::skip, false},
	    {"a stopped waiter, and no pass", false, true, fresh + 1, true, sweep_turn::run, false},
	    {"another user's fresh waiter, and no pass", false, true, 0, false, sweep_turn::run,
	     false},
	    {"a pass runs, nobody waits", true, false, -1, true, sweep_turn::run, true},
	    {"a pass runs, a fresh waiter", true, true, 0, true, sweep_turn::skip, false},
	    {"a pass runs, a waiter without a stamp yet", true, true, -1, true, sweep_turn::run,
	     true},
	    {"a pass runs, a stopped waiter", true, true, fresh + 1, true, sweep_turn::run, true},
	    {"a pass runs, another user's fresh waiter", true, true, 0, false, sweep_turn::run,
	     true},
	};
	// The oldest stamp lies fresh + 1 seconds before now on the uptime clock,
	// which a machine that booted a moment ago has not reached: it waits.
	while (uptime_seconds() < static_cast<std::uint64_t>(fresh + 1))
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	make_lock_file();
	for (const turn_case &c : cases) {
		const std::uint64_t now = uptime_seconds();
		if (c.running)
			hold(running_byte);
		if (c.next) {
			hold(next_byte);
			hold(user_at(c.same_user ? ::geteuid() : ::geteuid() + 1));
		}
		if (c.stamp_age >= 0)
			hold(stamp_at(now - static_cast<std::uint64_t>(c.stamp_age)));
		lock_file lock = open_lock_file(dir_fd_);
		const auto started = std::chrono::steady_clock::now();
		EXPECT_EQ(lock.take_sweep_turn(), c.expected) << c.what;
		const double waited = seconds_since(started);
		EXPECT_EQ(waited > 0.5, c.waits) << c.what << ": waited " << waited << " s";
		EXPECT_LT(waited, 5.0) << c.what;
		let_go();
		// A request that leaves its sweep holds nothing; one that runs without
		// a waiter before it holds the running turn, and never the next one or
		// a stamp once its pass may begin.
		EXPECT_EQ(held(running_byte), c.expected == sweep_turn::run && !c.running)
		    << c.what;
		EXPECT_FALSE(held(next_byte, 0)) << c.what;
	}
}

TEST_F(LockFileTest, AWaiterStampsItsTurnAndLetsGoBeforeItsPass)
{
	make_lock_file();
	hold(running_byte);
	lock_file waiter = open_lock_file(dir_fd_);
	sweep_turn turn = sweep_turn::skip;
	std::thread waiting([&] { turn = waiter.take_sweep_turn(); });
	// The waiter holds the next turn and a fresh stamp while the pass runs...
	const auto started = std::chrono::steady_clock::now();
	while (!held(stamp_byte, 0) && seconds_since(started) < thread_start_seconds)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_TRUE(held(next_byte));
	EXPECT_TRUE(held(user_at(::geteuid())));
	const byte_range fresh = fresh_stamps(uptime_seconds());
	EXPECT_TRUE(held(fresh.start, fresh.length));
	// ...so a request that comes now leaves its sweep to it.
	lock_file covered = open_lock_file(dir_fd_);
	EXPECT_EQ(covered.take_sweep_turn(), sweep_turn::skip);
	// Once the pass ends, the waiter's runs, and it has let go of both.
	let_go();
	waiting.join();
	EXPECT_EQ(turn, sweep_turn::run);
	EXPECT_TRUE(held(running_byte));
	EXPECT_FALSE(held(next_byte, 0));
}

// The content in the first bytes of the lock file at `path`.
lock_file_content content_of(const std::string &path)
{
	unsigned char bytes[lock_file_size];
	const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	const ssize_t length = fd >= 0 ? ::read(fd, bytes, sizeof bytes) : -1;
	::close(fd);
	lock_file_content content;
	content.due = UINT64_MAX - 1; // What no written content holds.
	if (length > 0)
		(void)decode_content(bytes, static_cast<std::size_t>(length), content);
	return content;
}

// Writes `due` into the lock file's bound, as a test standing for a writer
// whose record is due then, leaving the rest as it is.
void write_due(const std::string &path, std::uint64_t due)
{
	const std::uint64_t value[2] = {due, ~due};
	const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(::pwrite(fd, value, sizeof value, due_at), static_cast<ssize_t>(sizeof value));
	::close(fd);
}

TEST_F(LockFileTest, WritersLowerTheBoundAndThePassWithTheTurnFoldsItIn)
{
	const std::uint64_t now = uptime_seconds();
	make_lock_file();
	// A pass with the running turn that kept nothing due before now + 500:
	// the requests after it skip their passes.
	{
		lock_file pass = open_lock_file(dir_fd_);
		ASSERT_EQ(pass.take_sweep_turn(), sweep_turn::run);
		pass.after_the_pass(now + 500, true, uptime_nanoseconds());
	}
	lock_file_content content = content_of(at(lock_file_name));
	EXPECT_EQ(content.due, now + 500);
	EXPECT_EQ(content.pending, UINT64_MAX);
	EXPECT_EQ(open_lock_file(dir_fd_).take_sweep_turn(), sweep_turn::skip);
	// A writer whose record is due at now + 400 lowers both; one due later
	// changes nothing.
	for (const std::uint64_t due : {now + 600, now + 400}) {
		lock_file writer = open_lock_file(dir_fd_);
		ASSERT_EQ(writer.lock_directory(false), directory_lock::held);
		EXPECT_TRUE(writer.lower_bound(due));
		EXPECT_TRUE(writer.unlock_directory());
	}
	content = content_of(at(lock_file_name));
	EXPECT_EQ(content.due, now + 400);
	EXPECT_EQ(content.pending, now + 400);
	// The next pass (something else made it due) kept only what is due at
	// now + 900: the writer's record, which it may have read before the
	// rename, is still in the bound.
	write_due(at(lock_file_name), 0);
	{
		lock_file pass = open_lock_file(dir_fd_);
		ASSERT_EQ(pass.take_sweep_turn(), sweep_turn::run);
		pass.after_the_pass(now + 900, true, uptime_nanoseconds());
	}
	content = content_of(at(lock_file_name));
	EXPECT_EQ(content.due, now + 400);
	EXPECT_EQ(content.pending, UINT64_MAX);
}

TEST_F(LockFileTest, AWaiterWhoseTurnComesAfterAPassThatLeftNothingDueSkipsToo)
{
	make_lock_file();
	write_due(at(lock_file_name), 0); // Something is due: no request skips at first.
	hold(running_byte);
	lock_file waiter = open_lock_file(dir_fd_);
	sweep_turn turn = sweep_turn::run;
	std::thread waiting([&] { turn = waiter.take_sweep_turn(); });
	const auto started = std::chrono::steady_clock::now();
	while (!held(next_byte) && seconds_since(started) < thread_start_seconds)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_TRUE(held(next_byte));
	// The running pass ends, having removed what was due.
	lock_file_content after;
	after.due = uptime_seconds() + 500;
	after.passed = uptime_nanoseconds();
	unsigned char bytes[lock_file_size];
	encode_content(after, bytes);
	const int fd = ::open(at(lock_file_name).c_str(), O_WRONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(::pwrite(fd, bytes, sizeof bytes, 0), static_cast<ssize_t>(sizeof bytes));
	::close(fd);
	let_go();
	waiting.join();
	EXPECT_EQ(turn, sweep_turn::skip);
}

TEST_F(LockFileTest, ALockFileWithASecondNameKeepsNoBound)
{
	// Another directory's lock file too, say, or a name a pass opens: it is
	// used for its locks, and no request skips a pass by it.
	make_lock_file();
	ASSERT_EQ(::link(at(lock_file_name).c_str(), at("second").c_str()), 0);
	{
		lock_file pass = open_lock_file(dir_fd_);
		ASSERT_EQ(pass.take_sweep_turn(), sweep_turn::run);
		pass.after_the_pass(uptime_seconds() + 500, true, uptime_nanoseconds());
	}
	EXPECT_NE(content_of(at(lock_file_name)).due, uptime_seconds() + 500);
	lock_file next = open_lock_file(dir_fd_);
	EXPECT_EQ(next.take_sweep_turn(), sweep_turn::run);
	ASSERT_EQ(next.lock_directory(true), directory_lock::held);
	EXPECT_TRUE(next.unlock_directory());
}

struct change_case {
	const char *what;
	void (*change)(const std::string &path);
};

TEST_F(LockFileTest, AWriterLowersTheBoundOfALockFileChangedSinceAnotherOpenedIt)
{
	// A request that opened the file at the content's size with one name
	// may skip by its bound; a writer that opens it after it changed must
	// still lower it, or that request would skip past the writer's record.
	const change_case cases[] = {
	    {"given a second name",
	     [](const std::string &path) {
		     ASSERT_EQ(::link(path.c_str(), (path + ".second").c_str()), 0);
	     }},
	    {"grown by a byte",
	     [](const std::string &path) {
		     const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
		     ASSERT_EQ(::write(fd, "\n", 1), 1);
		     ::close(fd);
	     }},
	};
	for (const change_case &c : cases) {
		::unlink(at(lock_file_name).c_str());
		const std::uint64_t now = uptime_seconds();
		make_lock_file();
		{
			lock_file pass = open_lock_file(dir_fd_);
			ASSERT_EQ(pass.take_sweep_turn(), sweep_turn::run) << c.what;
			pass.after_the_pass(now + 500, true, uptime_nanoseconds());
		}
		lock_file earlier = open_lock_file(dir_fd_);
		c.change(at(lock_file_name));
		lock_file writer = open_lock_file(dir_fd_);
		ASSERT_EQ(writer.lock_directory(false), directory_lock::held) << c.what;
		EXPECT_TRUE(writer.lower_bound(now - 1)) << c.what; // Its record is due already.
		EXPECT_TRUE(writer.unlock_directory()) << c.what;
		EXPECT_EQ(content_of(at(lock_file_name)).due, now - 1) << c.what;
		EXPECT_EQ(earlier.take_sweep_turn(), sweep_turn::run) << c.what;
	}
}

struct pass_case {
	const char *what;
	bool with_the_turn;
	bool judged_all;
	bool stored;
};

TEST_F(LockFileTest, OnlyAPassWithTheTurnThatJudgedEverythingStoresTheBound)
{
	const pass_case cases[] = {
	    {"with the turn, every entry judged", true, true, true},
	    {"with the turn, an entry it could not read", true, false, false},
	    {"without the turn", false, true, false},
	};
	for (const pass_case &c : cases) {
		::unlink(at(lock_file_name).c_str());
		make_lock_file();
		lock_file pass = open_lock_file(dir_fd_);
		if (!c.with_the_turn)
			hold(running_byte); // The wait runs out: the pass runs without it.
		ASSERT_EQ(pass.take_sweep_turn(), sweep_turn::run) << c.what;
		let_go();
		pass.after_the_pass(5000, c.judged_all, uptime_nanoseconds());
		EXPECT_EQ(content_of(at(lock_file_name)).due == 5000, c.stored) << c.what;
	}
}

TEST_F(LockFileTest, AWriterThatCannotLowerTheBoundMustNotRename)
{
	make_lock_file();
	hold(bound_byte); // Another writer, stopped while it lowers the bound.
	lock_file writer = open_lock_file(dir_fd_);
	ASSERT_EQ(writer.lock_directory(false), directory_lock::held);
	const auto started = std::chrono::steady_clock::now();
	EXPECT_FALSE(writer.lower_bound(0));
	EXPECT_LT(seconds_since(started), 2.0);
	// One whose record is due no earlier than the bound needs no lock.
	lock_file later = open_lock_file(dir_fd_);
	ASSERT_EQ(later.lock_directory(false), directory_lock::held);
	EXPECT_TRUE(later.lower_bound(UINT64_MAX));
}

} // namespace
