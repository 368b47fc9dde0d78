#include <gtest/gtest.h>

#include <string>

#include "request/handler.hpp"

namespace {

struct id_case {
	std::string text;
	bool valid;
};

TEST(SessionId, AcceptsOnlyOneToSixtyFourAsciiLettersAndDigits)
{
	const id_case cases[] = {
	    {"a", true},
	    {"abc123", true},
	    {"ABCxyz0189", true},
	    {std::string(64, 'z'), true},
	    {std::string(65, 'z'), false},
	    {"", false},
	    {"a-b", false},
	    {"a_b", false},
	    {"a%41", false},
	    {"a b", false},
	    {"a.b", false},
	    {"a/b", false},
	    {"\xc3\xa9", false}, // A letter outside ASCII.
	    {"ab\x80", false},
	    {"ab\xff", false},
	    {std::string("ab\0c", 4), false},
	    {"@", false}, // Just below 'A'.
	    {"[", false}, // Just above 'Z'.
	    {"`", false}, // Just below 'a'.
	    {"{", false}, // Just above 'z'.
	    {"/", false}, // Just below '0'.
	    {":", false}, // Just above '9'.
	};
	for (const id_case &c : cases)
		EXPECT_EQ(is_valid_session_id(c.text), c.valid) << '"' << c.text << '"';
}

} // namespace
