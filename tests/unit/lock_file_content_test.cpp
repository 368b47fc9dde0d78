// The lock file's content: read back only whole, by its protocol's version,
// and the bound's arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "session/clock.hpp"
#include "session/lock_file_content.hpp"

namespace {

TEST(LockFileContent, IsReadBackOnlyWholeAndByItsVersion)
{
	sweep_bound written;
	written.due_seconds = 4711;
	written.pending_seconds = 815;
	written.passed_ns = 123456789;
	unsigned char bytes[lock_file_size];
	encode_content(written, bytes);
	sweep_bound read;
	ASSERT_EQ(decode_content(bytes, sizeof bytes, read), content_kind::kept);
	EXPECT_EQ(read.due_seconds, 4711U);
	EXPECT_EQ(read.pending_seconds, 815U);
	EXPECT_EQ(read.passed_ns, 123456789U);
	// A byte of the mark or of a value caught half written is not read; one
	// of the version leaves a bound that is lowered and never kept.
	for (std::size_t at = 0; at < lock_file_size; ++at) {
		unsigned char torn[lock_file_size];
		std::copy(std::begin(bytes), std::end(bytes), torn);
		torn[at] ^= 0x5a;
		EXPECT_EQ(decode_content(torn, sizeof torn, read),
		          at < static_cast<std::size_t>(version_at) ? content_kind::not_the_programs
		                                                    : content_kind::lowered_only)
		    << "byte " << at;
	}
	// The previous release's content, the bytes before the version, is
	// lowered and never kept; anything shorter is not the program's.
	EXPECT_EQ(decode_content(bytes, version_at, read), content_kind::lowered_only);
	EXPECT_EQ(decode_content(bytes, sizeof bytes - 1, read), content_kind::lowered_only);
	EXPECT_EQ(decode_content(bytes, version_at - 1, read), content_kind::not_the_programs);
	const unsigned char none[lock_file_size] = {};
	EXPECT_EQ(decode_content(none, sizeof none, read), content_kind::not_the_programs);
}

TEST(LockFileContent, TheBoundIsLoweredByWritersAndStoredByAFullPass)
{
	sweep_bound bound;
	bound.due_seconds = 500;
	bound.pending_seconds = UINT64_MAX;
	EXPECT_FALSE(needs_lowering(lowered(bound, 400), 600));
	EXPECT_TRUE(needs_lowering(bound, 400));
	const sweep_bound low = lowered(bound, 400);
	EXPECT_EQ(low.due_seconds, 400U);
	EXPECT_EQ(low.pending_seconds, 400U);
	// A pass that kept nothing due before 900 folds in what a writer
	// lowered meanwhile, which it may not have seen.
	const sweep_bound after = stored(low, 900, 77);
	EXPECT_EQ(after.due_seconds, 400U);
	EXPECT_EQ(after.pending_seconds, UINT64_MAX);
	EXPECT_EQ(after.passed_ns, 77U);
	EXPECT_EQ(stored(sweep_bound{}, 900, 77).due_seconds, 900U);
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
	    {"a new lock file", sweep_bound{}.due_seconds, sweep_bound{}.passed_ns, now, false},
	};
	for (const skip_case &c : cases) {
		sweep_bound bound;
		bound.due_seconds = c.due;
		bound.passed_ns = c.passed_ns;
		EXPECT_EQ(may_skip_pass(bound, c.now_ns), c.skips) << c.what;
	}
}

} // namespace
