// The lock file's owner in this process: its state chart as one table, and
// the bound's keeping by writers and passes, with bytes of the lock file
// held through the test's own open file descriptions.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "lock_file_fixture.hpp"
#include "session/clock.hpp"
#include "session/lock_file.hpp"

namespace {

using state = lock_file::state;

enum class verb { permit_rename, permit_delete, take_sweep_turn, end_pass };

struct chart_case {
	state start;
	verb called;
	int expected; // A permit or a sweep_turn, as the verb yields.
	state after;  // Once the verb, and the end of what it permitted, are done.
};

constexpr int as_int(permit p)
{
	return static_cast<int>(p);
}
constexpr int as_int(sweep_turn t)
{
	return 100 + static_cast<int>(t);
}

TEST_F(LockFileTest, EveryStateAnswersEveryVerbAsTheChartSays)
{
	const chart_case cases[] = {
	    {state::usable, verb::permit_rename, as_int(permit::guarded), state::usable},
	    {state::usable, verb::permit_delete, as_int(permit::guarded), state::usable},
	    {state::usable, verb::take_sweep_turn, as_int(sweep_turn::run), state::usable},
	    {state::usable, verb::end_pass, 0, state::usable},
	    {state::unguarded, verb::permit_rename, as_int(permit::unguarded), state::unguarded},
	    {state::unguarded, verb::permit_delete, as_int(permit::unguarded), state::unguarded},
	    {state::unguarded, verb::take_sweep_turn, as_int(sweep_turn::run), state::unguarded},
	    {state::unguarded, verb::end_pass, 0, state::unguarded},
	    {state::no_room, verb::permit_rename, as_int(permit::refused), state::no_room},
	    // A delete by moving aside may make room: the file is made.
	    {state::no_room, verb::permit_delete, as_int(permit::unguarded), state::usable},
	    {state::no_room, verb::take_sweep_turn, as_int(sweep_turn::run), state::no_room},
	    {state::no_room, verb::end_pass, 0, state::no_room},
	    {state::unusable, verb::permit_rename, as_int(permit::refused), state::unusable},
	    {state::unusable, verb::permit_delete, as_int(permit::refused), state::unusable},
	    {state::unusable, verb::take_sweep_turn, as_int(sweep_turn::skip), state::unusable},
	    {state::unusable, verb::end_pass, 0, state::unusable},
	};
	int row = 0;
	for (const chart_case &c : cases) {
		++row;
		::unlink(at(lock_file_name).c_str());
		lock_file lock;
		if (c.start == state::usable)
			lock = open_request_lock_file(dir_fd_);
		else
			lock = lock_file(c.start, opened_lock_file{}, dir_fd_);
		ASSERT_EQ(lock.current(), c.start) << "row " << row;
		int yielded = 0;
		switch (c.called) {
		case verb::permit_rename: {
			const permit p = lock.permit_rename(UINT64_MAX);
			yielded = as_int(p);
			if (p != permit::refused) {
				EXPECT_EQ(held(directory_byte), p == permit::guarded)
				    << "row " << row;
				lock.end_rename();
			}
			break;
		}
		case verb::permit_delete: {
			const permit p = lock.permit_delete();
			yielded = as_int(p);
			if (p != permit::refused)
				lock.end_delete(true);
			break;
		}
		case verb::take_sweep_turn:
			yielded = as_int(lock.take_sweep_turn());
			break;
		case verb::end_pass:
			(void)lock.take_sweep_turn();
			lock.end_pass(UINT64_MAX, true, uptime_nanoseconds());
			break;
		}
		EXPECT_EQ(yielded, c.expected) << "row " << row;
		EXPECT_EQ(lock.current(), c.after) << "row " << row;
		if (c.start == state::usable || c.after == state::usable)
			EXPECT_FALSE(held(directory_byte)) << "row " << row;
	}
}

TEST_F(LockFileTest, AWriterOrASweepIsRefusedOnceTheBudgetIsSpent)
{
	make_lock_file();
	hold(directory_byte, 1, F_WRLCK); // A sweep, stopped between check and delete.
	lock_file writer = open_request_lock_file(dir_fd_);
	const auto started = std::chrono::steady_clock::now();
	EXPECT_EQ(writer.permit_rename(UINT64_MAX), permit::refused);
	EXPECT_LT(seconds_since(started), 2.0);
	EXPECT_EQ(writer.permit_delete(), permit::refused);
	EXPECT_LT(seconds_since(started), 2.0);
	EXPECT_EQ(writer.current(), state::usable);
	let_go();
	hold(bound_byte); // Another writer, stopped while it lowers the bound.
	lock_file lowering = open_request_lock_file(dir_fd_);
	EXPECT_EQ(lowering.permit_rename(0), permit::refused);
	EXPECT_FALSE(held(directory_byte)); // Let go of on the way out.
	// One whose record is due no earlier than the bound needs no lock.
	lock_file later = open_request_lock_file(dir_fd_);
	EXPECT_EQ(later.permit_rename(UINT64_MAX), permit::guarded);
	later.end_rename();
}

TEST_F(LockFileTest, WritersLowerTheBoundAndThePassWithTheTurnFoldsItIn)
{
	const std::uint64_t now = uptime_seconds();
	make_lock_file();
	// A pass with the running turn that kept nothing due before now + 500:
	// the requests after it skip their passes.
	{
		lock_file pass = open_request_lock_file(dir_fd_);
		ASSERT_EQ(pass.take_sweep_turn(), sweep_turn::run);
		pass.end_pass(now + 500, true, uptime_nanoseconds());
	}
	EXPECT_EQ(bound_of().due_seconds, now + 500);
	EXPECT_EQ(bound_of().pending_seconds, UINT64_MAX);
	EXPECT_EQ(open_request_lock_file(dir_fd_).take_sweep_turn(), sweep_turn::skip);
	// A writer whose record is due at now + 400 lowers both; one due later
	// changes nothing.
	for (const std::uint64_t due : {now + 600, now + 400}) {
		lock_file writer = open_request_lock_file(dir_fd_);
		ASSERT_EQ(writer.permit_rename(due), permit::guarded);
		writer.end_rename();
	}
	EXPECT_EQ(bound_of().due_seconds, now + 400);
	EXPECT_EQ(bound_of().pending_seconds, now + 400);
	// The next pass (something else made it due) kept only what is due at
	// now + 900: the writer's record, which it may have read before the
	// rename, is still in the bound.
	write_due(0);
	{
		lock_file pass = open_request_lock_file(dir_fd_);
		ASSERT_EQ(pass.take_sweep_turn(), sweep_turn::run);
		pass.end_pass(now + 900, true, uptime_nanoseconds());
	}
	EXPECT_EQ(bound_of().due_seconds, now + 400);
	EXPECT_EQ(bound_of().pending_seconds, UINT64_MAX);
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
		lock_file pass = open_request_lock_file(dir_fd_);
		if (!c.with_the_turn)
			hold(running_byte); // The wait runs out: the pass runs without it.
		ASSERT_EQ(pass.take_sweep_turn(), sweep_turn::run) << c.what;
		let_go();
		pass.end_pass(5000, c.judged_all, uptime_nanoseconds());
		EXPECT_EQ(bound_of().due_seconds == 5000, c.stored) << c.what;
	}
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
			lock_file pass = open_request_lock_file(dir_fd_);
			ASSERT_EQ(pass.take_sweep_turn(), sweep_turn::run) << c.what;
			pass.end_pass(now + 500, true, uptime_nanoseconds());
		}
		lock_file earlier = open_request_lock_file(dir_fd_);
		c.change(at(lock_file_name));
		lock_file writer = open_request_lock_file(dir_fd_);
		ASSERT_EQ(writer.permit_rename(now - 1), permit::guarded) << c.what; // Due already.
		writer.end_rename();
		EXPECT_EQ(bound_of().due_seconds, now - 1) << c.what;
		EXPECT_EQ(earlier.take_sweep_turn(), sweep_turn::run) << c.what;
	}
}

TEST_F(LockFileTest, AWaiterWhoseTurnComesAfterAPassThatLeftNothingDueSkipsToo)
{
	make_lock_file();
	write_due(0); // Something is due: no request skips at first.
	hold(running_byte);
	lock_file waiter = open_request_lock_file(dir_fd_);
	sweep_turn turn = sweep_turn::run;
	std::thread waiting([&] { turn = waiter.take_sweep_turn(); });
	const auto started = std::chrono::steady_clock::now();
	while (!held(next_byte) && seconds_since(started) < thread_start_seconds)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_TRUE(held(next_byte));
	// The running pass ends, having removed what was due.
	sweep_bound after;
	after.due_seconds = uptime_seconds() + 500;
	after.passed_ns = uptime_nanoseconds();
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

TEST_F(LockFileTest, BesideThePreviousReleaseWritersHoldItsLockAndNobodyKeepsTheBound)
{
	const std::uint64_t now = uptime_seconds();
	make_lock_file();
	{
		lock_file pass = open_request_lock_file(dir_fd_);
		ASSERT_EQ(pass.take_sweep_turn(), sweep_turn::run);
		pass.end_pass(now + 500, true, uptime_nanoseconds());
	}
	const int fd =
	    ::open(at(previous_lock_file_name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	::close(fd);
	// No skip by a bound that the previous release's writers do not lower.
	EXPECT_EQ(open_request_lock_file(dir_fd_).take_sweep_turn(), sweep_turn::run);
	// A writer holds that release's directory lock around its rename, and
	// waits for a sweep of that release that holds it.
	lock_file writer = open_request_lock_file(dir_fd_);
	ASSERT_EQ(writer.permit_rename(UINT64_MAX), permit::guarded);
	EXPECT_TRUE(held(previous_directory_byte, 1, previous_lock_file_name));
	writer.end_rename();
	EXPECT_FALSE(held(previous_directory_byte, 1, previous_lock_file_name));
	hold(previous_directory_byte, 1, F_WRLCK, previous_lock_file_name);
	lock_file blocked = open_request_lock_file(dir_fd_);
	EXPECT_EQ(blocked.permit_rename(UINT64_MAX), permit::refused);
	EXPECT_FALSE(held(directory_byte));
	let_go();
	// A sweep checks and deletes under both directory locks, where every
	// request of that release trusts its file...
	{
		lock_file sweep = open_request_lock_file(dir_fd_);
		EXPECT_EQ(sweep.permit_delete(), permit::guarded);
		EXPECT_TRUE(held(directory_byte));
		EXPECT_TRUE(held(previous_directory_byte, 1, previous_lock_file_name));
		sweep.end_delete(false);
		EXPECT_FALSE(held(directory_byte));
		EXPECT_FALSE(held(previous_directory_byte, 1, previous_lock_file_name));
	}
	// ...moves names aside, under both, where some may hold no lock (a
	// member of the directory's group could not open the owner's file)...
	ASSERT_EQ(::fchmod(dir_fd_, 0770), 0);
	{
		lock_file sweep = open_request_lock_file(dir_fd_);
		EXPECT_EQ(sweep.permit_delete(), permit::unguarded);
		EXPECT_TRUE(held(previous_directory_byte, 1, previous_lock_file_name));
		sweep.end_delete(false);
	}
	ASSERT_EQ(::fchmod(dir_fd_, 0700), 0);
	// ...and under its own lock alone where no request of that release
	// trusted the file, whoever holds that file's locks.
	ASSERT_EQ(::chmod(at(previous_lock_file_name).c_str(), 0620), 0);
	hold(previous_directory_byte, 1, F_WRLCK, previous_lock_file_name);
	{
		lock_file sweep = open_request_lock_file(dir_fd_);
		EXPECT_EQ(sweep.permit_delete(), permit::unguarded);
		sweep.end_delete(false);
		lock_file writer = open_request_lock_file(dir_fd_);
		EXPECT_EQ(writer.permit_rename(UINT64_MAX), permit::guarded);
		writer.end_rename();
	}
	let_go();
	ASSERT_EQ(::chmod(at(previous_lock_file_name).c_str(), 0600), 0);
	// An unreadable one that is needed refuses the writer.
	ASSERT_EQ(::chmod(at(previous_lock_file_name).c_str(), 0), 0);
	if (::geteuid() != 0) {
		lock_file refused = open_request_lock_file(dir_fd_);
		EXPECT_EQ(refused.permit_rename(UINT64_MAX), permit::refused);
	}
}

TEST_F(LockFileTest, ASweepLooksForThePreviousReleaseAgainAtEachDelete)
{
	make_lock_file();
	lock_file sweep = open_request_lock_file(dir_fd_);
	ASSERT_EQ(sweep.permit_delete(), permit::guarded);
	sweep.end_delete(true);
	// A request of that release makes its lock file during the pass.
	const int fd =
	    ::open(at(previous_lock_file_name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	::close(fd);
	EXPECT_EQ(sweep.permit_delete(), permit::guarded);
	EXPECT_TRUE(held(previous_directory_byte, 1, previous_lock_file_name));
	sweep.end_delete(true);
}

TEST_F(LockFileTest, AFullPassGivesThePreviousReleasesContentThisProtocols)
{
	// The lock file as the previous release made it: its 64 bytes, no
	// version.
	make_lock_file();
	ASSERT_EQ(::truncate(at(lock_file_name).c_str(), version_at), 0);
	EXPECT_EQ(open_request_lock_file(dir_fd_).take_sweep_turn(), sweep_turn::run);
	const std::uint64_t now = uptime_seconds();
	{
		lock_file pass = open_request_lock_file(dir_fd_);
		ASSERT_EQ(pass.take_sweep_turn(), sweep_turn::run);
		pass.end_pass(now + 500, true, uptime_nanoseconds());
	}
	struct stat status {};
	ASSERT_EQ(::stat(at(lock_file_name).c_str(), &status), 0);
	EXPECT_EQ(status.st_size, static_cast<off_t>(lock_file_size));
	EXPECT_EQ(bound_of().due_seconds, now + 500);
	EXPECT_EQ(open_request_lock_file(dir_fd_).take_sweep_turn(), sweep_turn::skip);
	// A file of another size, or of another version, is left as it is.
	unsigned char bytes[lock_file_size];
	sweep_bound bound;
	encode_content(bound, bytes);
	bytes[version_at] ^= 1; // Another protocol's.
	const int fd = ::open(at(lock_file_name).c_str(), O_WRONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(::pwrite(fd, bytes, sizeof bytes, 0), static_cast<ssize_t>(sizeof bytes));
	::close(fd);
	{
		lock_file pass = open_request_lock_file(dir_fd_);
		ASSERT_EQ(pass.take_sweep_turn(), sweep_turn::run);
		pass.end_pass(now + 900, true, uptime_nanoseconds());
	}
	unsigned char after[lock_file_size];
	const int read_fd = ::open(at(lock_file_name).c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_EQ(::read(read_fd, after, sizeof after), static_cast<ssize_t>(sizeof after));
	::close(read_fd);
	EXPECT_EQ(std::memcmp(after, bytes, sizeof bytes), 0);
}

} // namespace
