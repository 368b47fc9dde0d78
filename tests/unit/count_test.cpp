#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/count.hpp"

namespace {

struct count_case {
	const char *text;
	std::uint64_t value;
};

const count_case count_cases[] = {
    {"0", 0},
    {"600", 600},
    {"12abc", 12},
    {"5&refresh=9", 5},
    {"+7", 7},
    {"-1", UINT64_MAX},
    {"-18446744073709551615", 1},
    {"18446744073709551615", UINT64_MAX},
    {"18446744073709551616", 0},         // One past the range.
    {"99999999999999999999", 0},         // Twenty nines.
    {"-18446744073709551616", 0},        // Out of range before negation.
    {"000000000000000000000000042", 42}, // Leading zeros do not overflow.
    {"  \t\n\v\f\r42", 42},
    {"", 0},
    {"abc", 0},
    {"&refresh=5", 0},
    {"+", 0},
    {"-", 0},
    {"+-5", 0},
    {"--5", 0},
    {"- 5", 0},
    {"0x1f", 0},
    {"1e3", 1},
    {"4.5", 4},
};

TEST(ParseCount, ConvertsLikeStrtoulInBaseTen)
{
	for (const count_case &c : count_cases)
		EXPECT_EQ(parse_count(c.text), c.value) << '"' << c.text << '"';
}

// The C library's own conversion is the reference the rule is written
// against: every case must come out the same, with a range error as 0.
TEST(ParseCount, AgreesWithTheCLibrary)
{
	static_assert(sizeof(unsigned long) == sizeof(std::uint64_t) || sizeof(unsigned long) == 4);
	if (sizeof(unsigned long) != sizeof(std::uint64_t))
		GTEST_SKIP() << "unsigned long is narrower than a count here";
	for (const count_case &c : count_cases) {
		errno = 0;
		char *end = nullptr;
		const unsigned long expected = std::strtoul(c.text, &end, 10);
		const std::uint64_t reference = (errno == ERANGE || end == c.text) ? 0 : expected;
		EXPECT_EQ(parse_count(c.text), reference) << '"' << c.text << '"';
	}
}

TEST(ParseCount, StopsAtTheEndOfItsText)
{
	const std::string text = "123456";
	EXPECT_EQ(parse_count(std::string_view(text).substr(0, 3)), 123u);
	EXPECT_EQ(parse_count(std::string_view(text.data(), 0)), 0u);
}

} // namespace
