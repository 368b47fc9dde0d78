/*
 * Checks when a waiter's stamp still counts: it must be readable, not later than now, and at most
 * trusted_wait_seconds old.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "session/sweep_turn.hpp"

namespace {

struct waiter_case {
	bool stamped;
	std::uint64_t stamp;
	std::uint64_t now;
	bool trusted;
};

TEST(SweepTurn, TrustsTheNextOnlyForAsLongAsAWaiterWaits)
{
	// The bound itself still passes and one second more fails. The unstamped row has equal times,
	// so only its flag can refuse it.
	const waiter_case cases[] = {
	    {true, 1000, 1000, true},
	    {true, 1000, 1000 + trusted_wait_seconds, true},
	    {true, 1000, 1001 + trusted_wait_seconds, false}, // Stopped.
	    {true, 1001, 1000, false},                        // A stamp from an earlier boot.
	    {false, 1000, 1000, false},                       // Caught half written, or unreadable.
	    {true, 0, UINT64_MAX, false},
	};
	for (const waiter_case &c : cases)
		EXPECT_EQ(waiter_is_trusted(c.stamped, c.stamp, c.now), c.trusted)
		    << c.stamp << " at " << c.now;
}

} // namespace
