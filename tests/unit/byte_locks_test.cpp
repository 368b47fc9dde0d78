// The lock primitives: which errors mean a file system without locks, and a
// lock had or not within a budget, on a file of the test's own.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "lock_file_fixture.hpp"
#include "session/byte_locks.hpp"

namespace {

TEST(MeansNoLocks, OnlyErrorsOfNoLocksAtAllLetARequestGoUnguarded)
{
	for (const int error : {EINVAL, EOPNOTSUPP, ENOSYS})
		EXPECT_TRUE(means_no_locks(error)) << error;
	for (const int error : {ENOLCK, ENOMEM, EDEADLK, EBADF, EINTR, EIO, EAGAIN, EACCES, ESTALE})
		EXPECT_FALSE(means_no_locks(error)) << error;
}

struct budget_case {
	const char *what;
	short type;
	short held_as; // F_UNLCK where the test holds nothing.
	lock_result expected;
	bool waits;
};

TEST_F(LockFileTest, ALockIsHadOrNotWithinTheBudget)
{
	const budget_case cases[] = {
	    {"shared, nothing held", F_RDLCK, F_UNLCK, lock_result::locked, false},
	    {"exclusive, nothing held", F_WRLCK, F_UNLCK, lock_result::locked, false},
	    {"shared beside shared", F_RDLCK, F_RDLCK, lock_result::locked, false},
	    {"exclusive behind shared", F_WRLCK, F_RDLCK, lock_result::busy, true},
	    {"shared behind exclusive", F_RDLCK, F_WRLCK, lock_result::busy, true},
	};
	make_lock_file();
	for (const budget_case &c : cases) {
		if (c.held_as != F_UNLCK)
			hold(0, 1, c.held_as);
		const int fd = ::open(at(lock_file_name).c_str(), O_RDWR | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		long budget_ns = 200'000'000;
		const auto started = std::chrono::steady_clock::now();
		EXPECT_EQ(lock_within_budget(fd, c.type, {0, 1}, budget_ns), c.expected) << c.what;
		const double waited = seconds_since(started);
		EXPECT_EQ(waited > 0.1, c.waits) << c.what << ": waited " << waited << " s";
		EXPECT_LT(waited, 2.0) << c.what;
		EXPECT_EQ(budget_ns <= 0, c.waits) << c.what;
		if (c.waits) {
			// Once the budget is spent, no attempt waits (one that did would
			// wait the whole budget again, twice what a loaded machine may
			// take for one that does not).
			const auto again = std::chrono::steady_clock::now();
			EXPECT_EQ(lock_within_budget(fd, c.type, {0, 1}, budget_ns),
			          lock_result::busy);
			EXPECT_LT(seconds_since(again), 0.1) << c.what;
		}
		EXPECT_EQ(held(0), c.expected == lock_result::locked || c.held_as != F_UNLCK)
		    << c.what;
		EXPECT_TRUE(unlock(fd, {0, 1}));
		::close(fd);
		let_go();
		EXPECT_FALSE(held(0)) << c.what;
	}
}

TEST_F(LockFileTest, AnotherHoldersLockIsSeenAndALockOfOnesOwnIsNot)
{
	make_lock_file();
	const int fd = ::open(at(lock_file_name).c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	EXPECT_TRUE(has_locks(fd));
	EXPECT_FALSE(held_by_another(fd, {5, 10}));
	ASSERT_EQ(try_lock(fd, F_WRLCK, {7, 1}), lock_result::locked);
	EXPECT_FALSE(held_by_another(fd, {5, 10})); // Its own.
	EXPECT_TRUE(held(7));
	hold(12);
	EXPECT_TRUE(held_by_another(fd, {5, 10}));
	EXPECT_FALSE(held_by_another(fd, {13, 10}));
	EXPECT_EQ(try_lock(fd, F_WRLCK, {12, 1}), lock_result::busy);
	::close(fd);
}

} // namespace
