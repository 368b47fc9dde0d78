#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "session/temporary.hpp"

namespace {

std::string temporary(std::string_view name, std::uint64_t pid, unsigned attempt)
{
	char out[temporary_room];
	const std::size_t length = format_temporary_name(name, pid, attempt, out);
	if (length != 0)
		EXPECT_EQ(length, std::strlen(out)); // Terminated right after the name.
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
		EXPECT_TRUE(is_temporary_name(made)) << made;
	}
	EXPECT_EQ(temporary(std::string(100, 'n'), 7, 0), "." + std::string(100, 'n') + ".7.0");
}

struct name_case {
	const char *entry;
	bool is_temporary;
};

TEST(TemporaryName, IsRecognisedOnlyInThisProgramsOwnNaming)
{
	const name_case cases[] = {
	    {".abc.4242.0", true},
	    {".a.1.7", true},
	    {".s.v.abc.99.2", true}, // A name with dots of its own.
	    {".abc.2147483647.0", true},
	    {".abc.2147483648.0", false}, // No pid_t.
	    {".abc.99999999999.0", false},
	    {".abc.4242.8", false}, // No attempt number a writer uses.
	    {".abc.4242.10", false},
	    {".abc.0.0", false},   // No process has ID 0.
	    {".abc.042.0", false}, // Writers write no leading zeros.
	    {"..42.0", false},     // An empty record name.
	    {".abc42.0", false},   // No '.' before the process ID.
	    {".abc..0", false},
	    {"abc.42.0", false}, // Not hidden.
	    {".sweep", false},
	    {".sweep.lock", false},
	    {".plant-4242", false},
	    {".abc.4242.0.tmp", false},
	    {".", false},
	    {"..", false},
	    {"", false},
	};
	for (const name_case &c : cases)
		EXPECT_EQ(is_temporary_name(c.entry), c.is_temporary) << c.entry;
}

} // namespace
