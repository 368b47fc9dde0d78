#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "session/validto.hpp"

namespace {

struct validto_case {
	std::string content;
	std::uint64_t validto; // 0: no usable VALIDTO line.
};

TEST(RecordValidto, TakesTheFirstVALIDTOLine)
{
	const validto_case cases[] = {
	    {"URL='/a'\nCREATED=1\nVALIDTIME=30\nVALIDTO=31\nDURATION=0\n", 31},
	    {"VALIDTO=100", 100},          // First line, no line feed.
	    {"a\nVALIDTO=5", 5},           // Last line, no line feed.
	    {"VALIDTO=7\nVALIDTO=9\n", 7}, // The first one counts.
	    {"VALIDTO=12abc\n", 12},
	    {"VALIDTO=+3\n", 3},
	    {"VALIDTO=-1\n", UINT64_MAX},
	    {"VALIDTO=18446744073709551615\n", UINT64_MAX},
	    {"VALIDTO=18446744073709551616\n", 0}, // Out of range.
	    {"VALIDTO=0\n", 0},
	    {"VALIDTO=abc\n", 0},
	    {"VALIDTO=\n", 0},
	    {"VALIDTO=\nX=5\n", 0},        // No digit after the blanks.
	    {"VALIDTO=\n  7\n", 7},        // Blanks and line feeds are skipped.
	    {"VALIDTO=0\nVALIDTO=5\n", 0}, // A bad first line is not passed over.
	    {"XVALIDTO=5\n", 0},           // Must begin the line.
	    {" VALIDTO=5\n", 0},
	    {"validto=5\n", 0}, // Keys are case-sensitive.
	    {"VALIDTO5\n", 0},
	    {"", 0},
	    {"\n\n\n", 0},
	    {"no line feed and no key", 0},
	    {std::string("A=1\0\nVALIDTO=5\n", 16), 0}, // The content ends at a zero byte.
	    {std::string("VALIDTO=5\0"
	                 "7",
	                 11),
	     5},
	    {"\r\nVALIDTO=8\r\n", 8},
	};
	for (const validto_case &c : cases)
		EXPECT_EQ(record_validto(c.content), c.validto) << '"' << c.content << '"';
}

TEST(RecordHasExpired, OnlyOnceTheClockHasPassedValidto)
{
	EXPECT_FALSE(record_has_expired("VALIDTO=100\n", 99));
	EXPECT_FALSE(record_has_expired("VALIDTO=100\n", 100));
	EXPECT_TRUE(record_has_expired("VALIDTO=100\n", 101));
	EXPECT_TRUE(record_has_expired("VALIDTO=1\n", UINT64_MAX));
	EXPECT_FALSE(record_has_expired("VALIDTO=0\n", UINT64_MAX));
	EXPECT_FALSE(record_has_expired("VALIDTO=abc\n", UINT64_MAX));
	EXPECT_FALSE(record_has_expired("", UINT64_MAX));
}

} // namespace
