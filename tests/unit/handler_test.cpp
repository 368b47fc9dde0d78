/*
 * Tests how a raw query string becomes a session request, from the check of the session ID up to
 * handle_request(). Most cases go through parse(), which runs parse_request() on its own copy of
 * the query and flattens the outcome into one comparable value, so that a table row is just a
 * query and the result expected. The helpers refused() and fields() build those expected results.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "request/handler.hpp"

namespace {

struct id_case {
	std::string text;
	bool valid;
};

TEST(SessionId, AcceptsOnlyOneToSixtyFourAsciiLettersAndDigits)
{
	// Both sides of the length limit are here, 64 and 65 letters, and the direct neighbours of
	// each accepted character range. The case with a zero byte gives its length, 4, because a
	// string built from the bare literal would end at "ab" and be valid. Bytes from 0x80 up are
	// negative where char is signed, so they test that range checks hold there too.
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

// What parse_request makes of a query: its message, or the fields.
struct parsed {
	// Empty when the query was accepted.
	std::string error;
	std::string session_id;
	std::string url;
	std::uint64_t validtime = 0;
	std::uint64_t duration = 0;
	std::uint64_t refresh = 0;
	std::string parameters;

	// Compares every field, so a refused case also requires that parse() left all the others at
	// their defaults.
	bool operator==(const parsed &) const = default;
};

// GoogleTest prints both sides of a failed comparison with this operator. It finds it by
// argument-dependent lookup, so it has to stay in the namespace of parsed.
std::ostream &operator<<(std::ostream &out, const parsed &p)
{
	return out << "{error='" << p.error << "' id='" << p.session_id << "' url='" << p.url
	           << "' validtime=" << p.validtime << " duration=" << p.duration
	           << " refresh=" << p.refresh << " parameters='" << p.parameters << "'}";
}

// Takes the query by value because parse_request() decodes the URL inside the buffer it is given,
// and the tables' strings are const. The result holds strings of its own, so it outlives that
// buffer.
parsed parse(std::string query)
{
	session_request request;
	parsed result;
	// A null message means success. After a refusal the request is not looked at, so these tests
	// require nothing of its contents then.
	if (const error_message failure = parse_request(query.data(), query.size(), request)) {
		result.error = failure;
		return result;
	}
	result.session_id = request.session_id;
	result.url = request.fields.url;
	result.validtime = request.fields.validtime;
	result.duration = request.fields.duration;
	result.refresh = request.fields.refresh;
	result.parameters = request.fields.parameters;
	return result;
}

parsed refused(const char *message)
{
	parsed p;
	p.error = message;
	return p;
}

// The defaults are what a query gets for the fields it leaves out: counts are 0, but parameters is
// "0". A query that has "parameters=" with nothing after it yields an empty string instead, so
// such cases pass "" explicitly.
parsed fields(std::string id, std::string url, std::uint64_t validtime = 0,
              std::uint64_t duration = 0, std::uint64_t refresh = 0, std::string parameters = "0")
{
	return {"",       std::move(id), std::move(url),       validtime,
	        duration, refresh,       std::move(parameters)};
}

struct request_case {
	std::string query;
	parsed expected;
};

TEST(ParseRequest, RefusesInTheOrderOfItsChecks)
{
	const std::string id64(64, 'a');
	// A missing or malformed session ID is reported before a missing URL. The URL counts only as a
	// whole key after the ID: "url=x&sessionid=abc" and "xurl=x" are both refused for lacking one.
	const request_case cases[] = {
	    {"", refused(invalid_session_id_message)},
	    {"url=x", refused(invalid_session_id_message)},
	    {"SESSIONID=abc&url=x", refused(invalid_session_id_message)}, // Case-sensitive.
	    {"sessionid=abc", refused(missing_url_message)},
	    {"sessionid=a!b", refused(missing_url_message)}, // No '&': the ID is not checked.
	    {"sessionid=&url=x", refused(invalid_session_id_message)},
	    {"sessionid=a-b&url=x", refused(invalid_session_id_message)},
	    {"sessionid=a_b&url=x", refused(invalid_session_id_message)},
	    {"sessionid=a%41&url=x", refused(invalid_session_id_message)},
	    {"sessionid=ab\xc3\xa9&url=x", refused(invalid_session_id_message)},
	    {"sessionid=" + id64 + "a&url=x", refused(invalid_session_id_message)},
	    {"sessionid=abc&refresh=5", refused(missing_url_message)},
	    {"url=x&sessionid=abc", refused(missing_url_message)},
	    {"url=x&sessionid=abc&refresh=5", refused(missing_url_message)},
	    {"sessionid=abc&URL=x", refused(missing_url_message)},
	    {"sessionid=abc&xurl=x", refused(missing_url_message)},
	    {"sessionid=abc&url", refused(missing_url_message)},
	};
	for (const request_case &c : cases)
		EXPECT_EQ(parse(c.query), c.expected) << c.query;
}

TEST(ParseRequest, FindsEachFieldAfterTheSessionId)
{
	const std::string id64(64, 'a');
	// The session ID is found even inside a longer key, as "oldsessionid=abc" shows, and the first
	// occurrence of a repeated field wins. In the URL a '+' stays a plus, an incomplete escape
	// such as "%4" is kept as written, and a decoded zero byte ends the value, so "ab%00cd" gives
	// "ab". Counts wrap for "-1" to UINT64_MAX, while twenty nines are out of range and give 0.
	const request_case cases[] = {
	    {"sessionid=abc123&url=%2Fstatus%2Fpage&validtime=600&refresh=30",
	     fields("abc123", "/status/page", 600, 0, 30)},
	    {"sessionid=" + id64 + "&url=x", fields(id64, "x")},
	    {"oldsessionid=abc&url=x", fields("abc", "x")},
	    {"sessionid=abc&sessionid=def&url=x", fields("abc", "x")},
	    {"sessionid=abc&url=a&url=b", fields("abc", "a")},
	    {"sessionid=abc&url=", fields("abc", "")},
	    {"sessionid=abc&url=&validtime=5", fields("abc", "", 5)},
	    {"sessionid=abc&url=a+b%2Bc", fields("abc", "a+b+c")},
	    {"sessionid=abc&url=ab%00cd", fields("abc", "ab")},
	    {"sessionid=abc&url=ab%&refresh=1", fields("abc", "ab%", 0, 0, 1)},
	    {"sessionid=abc&url=ab%4", fields("abc", "ab%4")},
	    {"sessionid=abc&url=%27", fields("abc", "'")}, // Refused later, by the writer.
	    {"sessionid=abc&refresh=1&duration=2&validtime=3&url=u", fields("abc", "u", 3, 2, 1)},
	    {"validtime=9&sessionid=abc&url=u", fields("abc", "u")}, // Before the ID: unseen.
	    {"refresh=9&sessionid=abc&url=u&refresh=4", fields("abc", "u", 0, 0, 4)},
	    {"sessionid=abc&url=u&validtime=1&validtime=2", fields("abc", "u", 1)},
	    {"sessionid=abc&url=u&validtime=abc", fields("abc", "u")},
	    {"sessionid=abc&url=u&validtime=", fields("abc", "u")},
	    {"sessionid=abc&url=u&validtime=99999999999999999999", fields("abc", "u")},
	    {"sessionid=abc&url=u&validtime=12abc", fields("abc", "u", 12)},
	    {"sessionid=abc&url=u&validtime=+7", fields("abc", "u", 7)},
	    {"sessionid=abc&url=u&validtime=-1", fields("abc", "u", UINT64_MAX)},
	    {"sessionid=abc&url=u&validtime=%2B7", fields("abc", "u")}, // Counts are not decoded.
	    {"sessionid=abc&url=u&duration=18446744073709551615",
	     fields("abc", "u", 0, UINT64_MAX)},
	    {"sessionid=abc&parameters=&url=x", fields("abc", "x", 0, 0, 0, "")},
	    {"sessionid=abc&url=x&parameters=a%20b", fields("abc", "x", 0, 0, 0, "a%20b")},
	    {"sessionid=abc&url=x&parameters=a&b=c", fields("abc", "x", 0, 0, 0, "a")},
	    {"sessionid=abc&url=x&parameters=p&url=y", fields("abc", "x", 0, 0, 0, "p")},
	    {"sessionid=abc&url=x&parameters=a'b", fields("abc", "x", 0, 0, 0, "a'b")},
	    // Empty values end where the next key begins.
	    {"sessionid=abc&parameters=&url=x&validtime=&refresh=3",
	     fields("abc", "x", 0, 0, 3, "")},
	};
	for (const request_case &c : cases)
		EXPECT_EQ(parse(c.query), c.expected) << c.query;
}

TEST(ParseRequest, DecodesTheUrlInPlaceWithoutTouchingTheRest)
{
	std::string query = "sessionid=abc&url=%41%42&parameters=p%41";
	const std::string original = query;
	session_request request;
	// Stops the test on a refusal, since the fields checked below mean something only after
	// success.
	ASSERT_EQ(parse_request(query.data(), query.size(), request), nullptr);
	EXPECT_EQ(request.fields.url, "AB");
	EXPECT_EQ(request.fields.parameters, "p%41");
	// The URL's value starts at byte 18, after "sessionid=abc&url=", and its six bytes "%41%42"
	// end before byte 24. Only those six may change: "AB" is shorter than its escaped form, so
	// decoding has room without moving what follows.
	EXPECT_EQ(query.substr(0, 18), original.substr(0, 18));
	EXPECT_EQ(query.substr(24), original.substr(24));
}

TEST(HandleRequest, RefusesAMissingQueryString)
{
	// Never opened, as the refusal is expected before any record is needed.
	record_directory unopened;
	EXPECT_STREQ(handle_request(nullptr, unopened), invalid_session_id_message);
}

} // namespace
