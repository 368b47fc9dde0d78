#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "session/temporary.hpp"

namespace {

std::string temporary(std::string_view name, std::uint64_t pid, unsigned attempt)
{
	char out[temporary_room];
	const std::size_t length = format_temporary_name(name, pid, attempt, out);
	EXPECT_EQ(length, std::string(out, length).size());
	return std::string(out, length);
}

TEST(TemporaryName, IsHiddenAndNamesRecordProcessAndAttempt)
{
	EXPECT_EQ(temporary("abc", 4242, 0), ".abc.4242.0");
	EXPECT_EQ(temporary("sabc", 1, 7), ".sabc.1.7");
	EXPECT_EQ(temporary("", 1, 0), "");    // No record name, no temporary.
	EXPECT_EQ(temporary("abc", 1, 8), ""); // Attempts are single digits.
}

TEST(TemporaryName, CutsALongRecordNameToFitADirectoryEntry)
{
	// Record names of up to NAME_MAX bytes are valid; the temporary of each
	// must fit as well and still carry the process ID in full.
	for (const std::size_t length : {200, 212, 244, 250, NAME_MAX}) {
		const std::string name(length, 'n');
		const std::string made = temporary(name, 4194304, 3);
		EXPECT_LE(made.size(), static_cast<std::size_t>(NAME_MAX)) << length;
		EXPECT_TRUE(made.ends_with(".4194304.3")) << made;
		EXPECT_EQ(temporary_owner(made), 4194304u) << made;
	}
	EXPECT_EQ(temporary(std::string(100, 'n'), 7, 0), "." + std::string(100, 'n') + ".7.0");
}

struct owner_case {
	const char *entry;
	std::uint64_t pid;
};

TEST(TemporaryOwner, ReadsOnlyThisProgramsOwnNaming)
{
	const owner_case cases[] = {
	    {".abc.4242.0", 4242},
	    {".a.1.7", 1},
	    {".s.v.abc.99.2", 99}, // A name with dots of its own.
	    {".abc.2147483647.0", 2147483647},
	    {".abc.2147483648.0", 0}, // No pid_t.
	    {".abc.99999999999.0", 0},
	    {".abc.4242.8", 0}, // No attempt number a writer uses.
	    {".abc.4242.10", 0},
	    {".abc.0.0", 0},   // No process has ID 0.
	    {".abc.042.0", 0}, // Writers write no leading zeros.
	    {"..42.0", 0},     // An empty record name.
	    {".abc42.0", 0},   // No '.' before the process ID.
	    {".abc..0", 0},
	    {"abc.42.0", 0}, // Not hidden.
	    {".sweep", 0},
	    {".plant-4242", 0},
	    {".abc.4242.0.tmp", 0},
	    {".", 0},
	    {"..", 0},
	    {"", 0},
	};
	for (const owner_case &c : cases)
		EXPECT_EQ(temporary_owner(c.entry), c.pid) << c.entry;
}

} // namespace
