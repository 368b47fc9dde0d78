/*
 * Pins down the text form of a record from both directions: which bytes format_record writes, and
 * which texts parse_record takes back. The tests reach the writer through one local helper that
 * turns its buffer and returned length into a string, so a refused record shows up as an empty
 * string. The parser tests feed on that helper's output for the round trip, then damage a
 * hand-written good record one change at a time to show how strict the reading is.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "session/record.hpp"

namespace {

std::string format(std::string_view url, std::uint64_t created, std::uint64_t validtime,
                   std::uint64_t duration, std::uint64_t refresh, std::string_view parameters)
{
	// The created time travels outside the fields, because format_record derives VALIDTO from it:
	// 1000 with a validtime of 600 gives 1600.
	record_fields fields;
	fields.url = url;
	fields.validtime = validtime;
	fields.duration = duration;
	fields.refresh = refresh;
	fields.parameters = parameters;
	char record[record_room];
	// A length of 0 means refusal, and the string built from it is then empty whatever the buffer
	// holds.
	const std::size_t length = format_record(record, fields, created);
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
		// Searching for both lines as one piece also proves that VALIDTO directly follows
		// VALIDTIME.
		EXPECT_NE(record.find(c.expected), std::string::npos) << record;
	}
}

TEST(FormatRecord, WritesCountsInPlainDecimal)
{
	// Zero is written as a single digit, 10 keeps its trailing zero, and empty texts keep their
	// quotes.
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
	// The size alone would not show that the end of the parameters and the closing quote survived.
	EXPECT_TRUE(record.ends_with("pp'\n"));
	EXPECT_EQ(format(url, 1, 30, 0, 0, fits + "p"), "");
	EXPECT_EQ(format(url, 10, 30, 0, 0, fits), ""); // One more digit of CREATED.
	EXPECT_EQ(format(std::string(5000, 'u'), 1, 30, 0, 0, "0"), "");
}

TEST(RecordIsQuotable, RefusesQuotesAndLineFeeds)
{
	EXPECT_TRUE(record_is_quotable(""));
	// Double quotes, blanks, carriage returns, tabs and percent signs pass; a %27 stays three
	// plain characters and is not read as a quote.
	EXPECT_TRUE(record_is_quotable("/a b\"c\r\t%27"));
	EXPECT_FALSE(record_is_quotable("a'b"));
	EXPECT_FALSE(record_is_quotable("a\nb"));
	EXPECT_FALSE(record_is_quotable("'"));
	// A record whose url or parameters cannot be quoted is not stored.
	EXPECT_EQ(format("a'b", 1, 30, 0, 0, "0"), "");
	EXPECT_EQ(format("a", 1, 30, 0, 0, "p\nq"), "");
}

TEST(ParseRecord, ReadsBackWhatFormatRecordWrites)
{
	const std::string record = format("/status/page", 1000, 600, 7, 30, "a%20b");
	record_values values;
	ASSERT_TRUE(parse_record(record, values));
	EXPECT_EQ(values.url, "/status/page");
	EXPECT_EQ(values.created, 1000u);
	EXPECT_EQ(values.validtime, 600u);
	EXPECT_EQ(values.validto, 1600u);
	EXPECT_EQ(values.duration, 7u);
	EXPECT_EQ(values.refresh, 30u);
	EXPECT_EQ(values.parameters, "a%20b");
	// CREATED takes all 20 digits here, and VALIDTO wraps to 0, so the parser must accept an end
	// that lies before the start.
	const std::string widest = format(std::string(400, 'u'), UINT64_MAX, 1, 0, 0, "");
	ASSERT_TRUE(parse_record(widest, values));
	EXPECT_EQ(values.created, UINT64_MAX);
	EXPECT_EQ(values.validto, 0u);
}

TEST(ParseRecord, RefusesAnythingElse)
{
	const std::string good = "URL='u'\nCREATED=1\nVALIDTIME=30\nVALIDTO=31\n"
	                         "DURATION=0\nREFRESH=0\nPARAMETERS='0'\n";
	record_values values;
	// The unchanged text has to parse first; otherwise the refusals below would prove nothing
	// about the changes.
	ASSERT_TRUE(parse_record(good, values));
	const std::pair<std::string, std::string> changes[] = {
	    {"URL='u'", "URL=u"},
	    {"URL='u'", "URL='u''"},
	    {"CREATED=1", "CREATED=01"},
	    {"CREATED=1", "CREATED=+1"},
	    {"CREATED=1", "CREATED= 1"},
	    {"CREATED=1", "CREATED="},
	    {"CREATED=1", "CREATED=18446744073709551616"},
	    {"VALIDTO=31", "VALIDTO=31x"},
	    {"DURATION=0\n", ""},
	    {"\nREFRESH", "\nREFRESH=0\nREFRESH"},
	    {"PARAMETERS", "PARAMETER"},
	    {"URL=", "url="},
	    {"'0'\n", "'0'"},
	    {"'0'\n", "'0'\n\n"},
	    {"'0'\n", "'0'\nX=1\n"},
	    {"\nCREATED", "\r\nCREATED"},
	    {"URL='u'", std::string("URL='u\0v'", 10)},
	};
	for (const auto &[from, to] : changes) {
		std::string bad = good;
		// Only the first match is replaced, so each pair must name text that occurs in the good
		// record; a missing one would make replace throw.
		bad.replace(bad.find(from), from.size(), to);
		EXPECT_FALSE(parse_record(bad, values)) << bad;
	}
	EXPECT_FALSE(parse_record("", values));
	EXPECT_FALSE(parse_record(good.substr(0, good.size() - 1), values));
	// No record is longer than the room it is formatted in.
	const std::string long_url = "URL='" + std::string(435, 'u') + "'" + good.substr(7);
	// 5 + 435 + 1 + 71 = 512 bytes, one more than the longest record the writer produces.
	EXPECT_EQ(long_url.size(), record_room);
	EXPECT_FALSE(parse_record(long_url, values));
}

} // namespace
