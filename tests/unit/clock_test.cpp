#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "session/clock.hpp"

namespace {

struct age_case {
	std::int64_t then;
	std::int64_t now;
	std::int64_t seconds;
	bool older;
};

TEST(WallClockAge, CountsOnlyTimeThatHasPassed)
{
	constexpr std::int64_t low = std::numeric_limits<std::int64_t>::min();
	constexpr std::int64_t high = std::numeric_limits<std::int64_t>::max();
	const age_case cases[] = {
	    {1000, 1600, 600, false}, // Exactly the bound is not older.
	    {1000, 1601, 600, true},       {1000, 1000, 0, false},   {1000, 1001, 0, true},
	    {2000, 1000, 600, false}, // From the future: the clock was set back.
	    {0, 1'800'000'000, 600, true}, {-100, 1000, 600, true}, // Before the epoch.
	    {low, 1000, 600, true}, // The difference overflows: the oldest.
	    {high, -1000, 600, false},     {high, high, 600, false},
	};
	for (const age_case &c : cases)
		EXPECT_EQ(is_older_than(c.then, c.now, c.seconds), c.older)
		    << c.then << " at " << c.now << " against " << c.seconds;
}

} // namespace
