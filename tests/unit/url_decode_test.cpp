#include <gtest/gtest.h>

#include <string>

#include "request/url_decode.hpp"

namespace {

struct decode_case {
	std::string value;
	std::string decoded;
};

std::string decode(std::string value)
{
	// Decode inside a larger buffer so that a read or write past the value
	// would show in the guard bytes.
	std::string buffer = value + "##";
	const std::size_t length = url_decode(buffer.data(), value.size());
	EXPECT_LE(length, value.size());
	EXPECT_EQ(buffer.substr(value.size()), "##");
	return buffer.substr(0, length);
}

TEST(UrlDecode, ReplacesEveryEscapeAndNothingElse)
{
	const decode_case cases[] = {
	    {"", ""},
	    {"/status/page", "/status/page"},
	    {"%2Fstatus%2Fpage", "/status/page"},
	    {"%2fa%2F", "/a/"},
	    {"a+b", "a+b"},       // '+' is not a blank.
	    {"a%2Bb", "a+b"},     // Nor is a decoded one.
	    {"%2541", "%41"},     // One pass only.
	    {"%41%42%43", "ABC"}, // A third of the length.
	    {"a%20b", "a b"},
	    {"a%0ab", "a\nb"}, // Passed on to the record writer.
	    {"a%27b", "a'b"},
	    {"%ff%FF", "\xff\xff"},
	    {"%zz", "S"},      // 16 * 35 + 35 = 595, modulo 256.
	    {"%gg", "\x10"},   // 16 * 16 + 16 = 272, modulo 256.
	    {"ab%00cd", "ab"}, // A decoded zero ends the text.
	    {"ab%G0cd", "ab"}, // So does any escape worth 0.
	    {"%00", ""},
	    {"ab%", "ab%"}, // A trailing escape is kept.
	    {"ab%4", "ab%4"},
	    {"%", "%"},
	    {"%%41", "\xe4"
	             "1"}, // "%%4" is an escape of its own.
	};
	for (const decode_case &c : cases)
		EXPECT_EQ(decode(c.value), c.decoded) << '"' << c.value << '"';
}

struct pair_case {
	char high;
	char low;
	int byte;
};

TEST(HexPairValue, GivesEveryPairAByte)
{
	const pair_case cases[] = {
	    {'4', '1', 65},
	    {'2', 'f', 47},
	    {'2', 'F', 47},
	    {'0', 'a', 10},
	    {'f', 'f', 255},
	    {'F', 'F', 255},
	    {'z', 'z', 83},
	    {'g', 'g', 16},
	    {'G', '0', 0},
	    {'0', '0', 0},
	    {'%', '4', 0xe4},    // (37 - 55) * 16 + 4 = -284,
	                         // low eight bits.
	    {'\xff', '0', 0x80}, // Same result whether char is signed or not.
	};
	for (const pair_case &c : cases)
		EXPECT_EQ(hex_pair_value(c.high, c.low), c.byte) << c.high << c.low;
}

} // namespace
