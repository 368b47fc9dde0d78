#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "session/temporary.hpp"

namespace {

std::string temporary(std::string_view name, std::uint64_t created, std::uint64_t pid,
                      std::uint64_t random)
{
	char out[temporary_room];
	const std::size_t length = format_temporary_name(name, {created, pid, random}, out);
	if (length != 0)
		EXPECT_EQ(length, std::strlen(out)); // Terminated right after the name.
	return std::string(out, length);
}

TEST(TemporaryName, IsHiddenAndNamesRecordUptimeProcessAndRandomness)
{
	EXPECT_EQ(temporary("abc", 4711, 4242, 0x0123456789abcdef),
	          ".abc.4711.4242.0123456789abcdef");
	EXPECT_EQ(temporary("s", 0, 1, 0), ".s.0.1.0000000000000000");
	EXPECT_EQ(temporary("abc", UINT64_MAX, INT_MAX, UINT64_MAX),
	          ".abc.18446744073709551615.2147483647.ffffffffffffffff");
	EXPECT_EQ(temporary("", 1, 1, 1), ""); // No record name, no temporary.
}

TEST(TemporaryName, CutsALongRecordNameToFitADirectoryEntry)
{
	// Whatever the record name, the temporary fits a directory entry and
	// still carries its numbers in full.
	for (const std::size_t length : {64, 200, 220, 250, NAME_MAX}) {
		const std::string name(length, 'n');
		const std::string made = temporary(name, UINT64_MAX, 4194304, 7);
		EXPECT_LE(made.size(), static_cast<std::size_t>(NAME_MAX)) << length;
		EXPECT_TRUE(made.ends_with(".18446744073709551615.4194304.0000000000000007"))
		    << made;
		std::uint64_t created = 0;
		EXPECT_TRUE(parse_temporary_name(made, created)) << made;
		EXPECT_EQ(created, UINT64_MAX);
	}
}

struct name_case {
	const char *entry;
	bool is_temporary;
	std::uint64_t created;
};

TEST(TemporaryName, IsRecognisedOnlyInThisProgramsOwnNaming)
{
	const name_case cases[] = {
	    {".abc.4711.4242.0123456789abcdef", true, 4711},
	    {".a.0.1.0000000000000000", true, 0},
	    {".lock.99.7.ffffffffffffffff", true, 99}, // The lock file's, as root makes it.
	    {".s.v.1.2.0123456789abcdef", true, 1},    // A name with dots of its own.
	    {".abc.18446744073709551615.2147483647.0123456789abcdef", true, UINT64_MAX},
	    {".abc.18446744073709551616.1.0123456789abcdef", false, 0}, // Past 2^64 - 1.
	    {".abc.1.2147483648.0123456789abcdef", false, 0},           // No pid_t.
	    {".abc.1.0.0123456789abcdef", false, 0},                    // No process has ID 0.
	    {".abc.1.042.0123456789abcdef", false, 0}, // Writers write no leading zeros.
	    {".abc.01.42.0123456789abcdef", false, 0},
	    {".abc.1.42.0123456789ABCDEF", false, 0},  // Lower-case digits only.
	    {".abc.1.42.0123456789abcde", false, 0},   // Fifteen digits.
	    {".abc.1.42.0123456789abcdef0", false, 0}, // Seventeen: the pid is not one.
	    {"..1.42.0123456789abcdef", false, 0},     // An empty record name.
	    {".abc1.42.0123456789abcdef", false, 0},   // No '.' before the uptime.
	    {".abc..42.0123456789abcdef", false, 0},
	    {"abc.1.42.0123456789abcdef", false, 0}, // Not hidden.
	    {".abc.4242.0", false, 0},               // An earlier release's naming.
	    {".lock", false, 0},
	    {".sweep.lock", false, 0},
	    {".", false, 0},
	    {"..", false, 0},
	    {"", false, 0},
	};
	for (const name_case &c : cases) {
		std::uint64_t created = 12345;
		EXPECT_EQ(parse_temporary_name(c.entry, created), c.is_temporary) << c.entry;
		if (c.is_temporary)
			EXPECT_EQ(created, c.created) << c.entry;
	}
}

struct age_case {
	std::uint64_t created;
	std::uint64_t now;
	bool stale;
};

TEST(TemporaryAge, CountsOnTheUptimeClock)
{
	const age_case cases[] = {
	    {1000, 1000, false},
	    {1000, 1000 + stale_temporary_seconds, false}, // Exactly the bound is not stale.
	    {1000, 1001 + stale_temporary_seconds, true},
	    {0, stale_temporary_seconds + 1, true},
	    {1001, 1000, true}, // Made after now: in an earlier boot.
	    {UINT64_MAX, 5, true},
	    {0, UINT64_MAX, true},
	    {UINT64_MAX - 1, UINT64_MAX, false},
	};
	for (const age_case &c : cases)
		EXPECT_EQ(temporary_is_stale(c.created, c.now), c.stale)
		    << c.created << " at " << c.now;
}

} // namespace
