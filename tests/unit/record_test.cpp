#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "session/record.hpp"

namespace {

std::string format(std::string_view url, std::uint64_t created, std::uint64_t validtime,
                   std::uint64_t duration, std::uint64_t refresh, std::string_view parameters)
{
	char record[record_room];
	const std::size_t length =
	    format_record(record, url, created, validtime, duration, refresh, parameters);
	return std::string(record, length);
}

TEST(FormatRecord, WritesTheSevenLinesExactly)
{
	EXPECT_EQ(format("/status/page", 1000, 600, 0, 30, "0"),
	          "URL='/status/page'\nCREATED=1000\nVALIDTIME=600\nVALIDTO=1600\n"
	          "DURATION=0\nREFRESH=30\nPARAMETERS='0'\n");
}

struct times_case {
	std::uint64_t created;
	std::uint64_t validtime;
	const char *expected; // The VALIDTIME and VALIDTO lines.
};

TEST(FormatRecord, StoresValidtimeAndItsEndOnTheUptimeClock)
{
	const times_case cases[] = {
	    {1000, 0, "VALIDTIME=30\nVALIDTO=1030\n"}, // 0 means the default.
	    {1000, 1, "VALIDTIME=1\nVALIDTO=1001\n"},
	    {0, 0, "VALIDTIME=30\nVALIDTO=30\n"},
	    {1000, UINT64_MAX, "VALIDTIME=18446744073709551615\nVALIDTO=999\n"}, // Wraps.
	    {UINT64_MAX, 1, "VALIDTIME=1\nVALIDTO=0\n"},
	};
	for (const times_case &c : cases) {
		const std::string record = format("u", c.created, c.validtime, 0, 0, "0");
		EXPECT_NE(record.find(c.expected), std::string::npos) << record;
	}
}

TEST(FormatRecord, WritesCountsInPlainDecimal)
{
	EXPECT_EQ(format("", 0, 7, UINT64_MAX, 10, ""),
	          "URL=''\nCREATED=0\nVALIDTIME=7\nVALIDTO=7\n"
	          "DURATION=18446744073709551615\nREFRESH=10\nPARAMETERS=''\n");
}

TEST(FormatRecord, StoresExactly511CharactersAndRefusesOneMore)
{
	// Fixed text 69, "1" + "30" + "31" + "0" + "0" = 7 digits: 435 bytes of
	// url and parameters together fill the record.
	const std::string url(400, 'u');
	const std::string fits(35, 'p');
	const std::string record = format(url, 1, 30, 0, 0, fits);
	EXPECT_EQ(record.size(), 511u);
	EXPECT_EQ(record.substr(record.size() - 4), "pp'\n");
	EXPECT_EQ(format(url, 1, 30, 0, 0, fits + "p"), "");
	EXPECT_EQ(format(url, 10, 30, 0, 0, fits), ""); // One more digit of CREATED.
	EXPECT_EQ(format(std::string(5000, 'u'), 1, 30, 0, 0, "0"), "");
}

TEST(RecordIsQuotable, RefusesQuotesAndLineFeeds)
{
	EXPECT_TRUE(record_is_quotable(""));
	EXPECT_TRUE(record_is_quotable("/a b\"c\r\t%27"));
	EXPECT_FALSE(record_is_quotable("a'b"));
	EXPECT_FALSE(record_is_quotable("a\nb"));
	EXPECT_FALSE(record_is_quotable("'"));
}

struct path_case {
	std::string prefix;
	std::string name;
	std::string path;
	std::size_t directory_length;
	std::string directory;
};

TEST(SessionPath, IsThePrefixFollowedByTheNameCutAfter64Bytes)
{
	const std::string long_name = std::string(64, 'a') + "tail";
	const path_case cases[] = {
	    {"/var/run/session/", "abc123", "/var/run/session/abc123", 17, "/var/run/session/"},
	    {"/tmp/s", "abc", "/tmp/sabc", 5, "/tmp/"}, // A plain text prefix: no '/' added.
	    {"", "abc", "abc", 0, "."},                 // Relative to the working directory.
	    {"rel/", "abc", "rel/abc", 4, "rel/"},
	    {"/", "abc", "/abc", 1, "/"},
	    {"/d/", long_name, "/d/" + std::string(64, 'a'), 3, "/d/"},
	};
	for (const path_case &c : cases) {
		char path[path_room];
		const std::size_t length = session_path(c.prefix, c.name, path);
		EXPECT_EQ(std::string(path, length), c.path);
		EXPECT_EQ(path[length], '\0');
		EXPECT_EQ(directory_part_length(c.path), c.directory_length) << c.path;
		char directory[path_room];
		ASSERT_TRUE(directory_of(c.path, directory));
		EXPECT_STREQ(directory, c.directory.c_str());
	}
}

TEST(SessionPath, RefusesAPathThatCannotBeOpened)
{
	char path[path_room];
	EXPECT_EQ(session_path(std::string(path_room, '/'), "abc", path), 0u);
	EXPECT_GT(session_path(std::string(path_room - 65, '/'), std::string(64, 'a'), path), 0u);
}

} // namespace
