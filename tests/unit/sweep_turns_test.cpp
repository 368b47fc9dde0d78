// The sweeps' turns, from tables of the bytes another request holds and its
// stamp's age, on a lock file of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <unistd.h>

#include "lock_file_fixture.hpp"
#include "session/clock.hpp"
#include "session/lock_file_bytes.hpp"
#include "session/sweep_turns.hpp"

namespace {

// The turns' wait in these tests, in seconds.
constexpr unsigned short_wait = 1;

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

// What the test holds when a request takes its turns, and how they end.  A
// stamp's age is in seconds before now; a negative age is none.  The waiter
// is of this user, or of another.
struct turn_case {
	const char *what;
	bool running;
	bool next;
	long stamp_age;
	bool same_user;
	turn_outcome expected;
	bool waits;
};

TEST_F(LockFileTest, TurnsFollowTheHeldBytesAndTheStampsAge)
{
	const long fresh = static_cast<long>(fresh_wait_seconds);
	constexpr auto running = turn_outcome::running;
	constexpr auto covered = turn_outcome::covered;
	constexpr auto without = turn_outcome::without_turn;
	const turn_case cases[] = {
	    {"nothing held", false, false, -1, true, running, false},
	    {"a fresh waiter woken, and this request first", false, true, 0, true, covered, false},
	    {"a waiter as old as a wait", false, true, fresh, true, covered, false},
	    {"a stopped waiter, and no pass", false, true, fresh + 1, true, running, false},
	    {"another user's fresh waiter, and no pass", false, true, 0, false, running, false},
	    {"a pass runs, nobody waits", true, false, -1, true, without, true},
	    {"a pass runs, a fresh waiter", true, true, 0, true, covered, false},
	    {"a pass runs, a waiter without a stamp yet", true, true, -1, true, without, true},
	    {"a pass runs, a stopped waiter", true, true, fresh + 1, true, without, true},
	    {"a pass runs, another user's fresh waiter", true, true, 0, false, without, true},
	};
	make_lock_file();
	const int fd = ::open(at(lock_file_name).c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	for (const turn_case &c : cases) {
		// A stamp's age needs a clock that old: one younger stands for none.
		const std::uint64_t now = uptime_seconds();
		if (c.stamp_age > 0 && static_cast<std::uint64_t>(c.stamp_age) > now)
			continue;
		if (c.running)
			hold(running_byte);
		if (c.next) {
			hold(next_byte);
			hold(user_at(c.same_user ? ::geteuid() : ::geteuid() + 1));
		}
		if (c.stamp_age >= 0)
			hold(stamp_at(now - static_cast<std::uint64_t>(c.stamp_age)));
		const auto started = std::chrono::steady_clock::now();
		const turn_taken taken = take_turns(fd, ::geteuid(), short_wait);
		EXPECT_EQ(taken.outcome, c.expected) << c.what;
		EXPECT_EQ(taken.waited, c.waits) << c.what;
		EXPECT_FALSE(taken.let_go_failed) << c.what;
		const double waited = seconds_since(started);
		EXPECT_EQ(waited > 0.5, c.waits) << c.what << ": waited " << waited << " s";
		EXPECT_LT(waited, 5.0) << c.what;
		let_go();
		// A request that leaves its sweep holds nothing; one that runs holds
		// the running turn, and never the next one or a stamp once its pass
		// may begin.
		EXPECT_EQ(held(running_byte), c.expected == running) << c.what;
		EXPECT_FALSE(held(next_byte, 0)) << c.what;
		EXPECT_TRUE(unlock(fd, {running_byte, 1}));
	}
	::close(fd);
}

TEST_F(LockFileTest, AWaiterStampsItsTurnAndLetsGoBeforeItsPass)
{
	make_lock_file();
	hold(running_byte);
	const int fd = ::open(at(lock_file_name).c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	turn_taken taken;
	std::thread waiting([&] { taken = take_turns(fd, ::geteuid(), 5); });
	// The waiter holds the next turn and a fresh stamp while the pass runs...
	const auto started = std::chrono::steady_clock::now();
	while (!held(stamp_byte, 0) && seconds_since(started) < thread_start_seconds)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_TRUE(held(next_byte));
	EXPECT_TRUE(held(user_at(::geteuid())));
	const byte_range fresh = fresh_stamps(uptime_seconds());
	EXPECT_TRUE(held(fresh.start, fresh.length));
	// ...so a request that comes now leaves its sweep to it.
	const int other = ::open(at(lock_file_name).c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(other, 0);
	EXPECT_EQ(take_turns(other, ::geteuid(), short_wait).outcome, turn_outcome::covered);
	::close(other);
	// Once the pass ends, the waiter's runs, and it has let go of the rest.
	let_go();
	waiting.join();
	EXPECT_EQ(taken.outcome, turn_outcome::running);
	EXPECT_TRUE(held(running_byte));
	EXPECT_FALSE(held(next_byte, 0));
	::close(fd);
}

} // namespace
