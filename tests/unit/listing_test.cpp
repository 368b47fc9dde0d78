/*
 * Runs the URL and session-line writers into fixed stack buffers and compares the bytes between
 * the buffer's start and the writer's cursor with exact text, then gives one line too little room.
 */
#include <gtest/gtest.h>

#include <string>

#include "list/listing.hpp"

namespace {

std::string shown(std::string_view url)
{
	char buffer[2048];
	text_out out = text_into(buffer);
	put_shown_url(out, url);
	// The length comes from the cursor, not a terminator, so a stray NUL in the output would fail
	// the comparison.
	return std::string(buffer, static_cast<std::size_t>(out.at - buffer));
}

TEST(ShownUrl, EscapesEveryByteThatCouldActOnATerminal)
{
	const std::pair<std::string, std::string> cases[] = {
	    {"/status/page?a=1&b=~x", "/status/page?a=1&b=~x"},
	    {"\x1b[2J\x1b]0;t\x07", "%1B[2J%1B]0;t%07"},
	    {"a\tb\rc\nd", "a%09b%0Dc%0Ad"},
	    {"\x9b"
	     "2J",
	     "%9B2J"}, // A raw C1 control.
	    {"\xc2\x9b"
	     "2J",
	     "%C2%9B2J"}, // The same, in UTF-8.
	    {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
	    {"a b%41", "a%20b%2541"}, // As it could be requested again.
	    {"\x7f\xff", "%7F%FF"},
	    {std::string("a\0b", 3), "a%00b"},
	    {"", ""},
	};
	for (const auto &[url, expected] : cases)
		EXPECT_EQ(shown(url), expected) << expected;
}

TEST(SessionLine, GivesIdSecondsLeftAndUrl)
{
	char buffer[256];
	text_out out = text_into(buffer);
	// 1600 - 1000 gives 600 seconds left; an end equal to now gives 0.
	put_session_line(out, "abc", 1600, 1000, "/a b");
	put_session_line(out, "now", 1000, 1000, "/");
	put_session_line(out, "never", 0, 1000, "/n"); // The sweep never removes it.
	EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(out.at - buffer)),
	          "abc\t600\t/a%20b\nnow\t0\t/\nnever\t-\t/n\n");
}

TEST(SessionLine, StopsAtTheEndOfItsRoom)
{
	char buffer[8];
	text_out out = text_into(buffer);
	// The full line needs 3 + 1 + 3 + 1 + 5 + 1 = 14 bytes, against 8 here.
	put_session_line(out, "abc", 1600, 1000, "/long");
	EXPECT_TRUE(out.overflowed);
	EXPECT_LE(out.at, out.end);
}

} // namespace
