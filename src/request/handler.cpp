#include "request/handler.hpp"

#include <cstdlib>
#include <cstring>

#include "common/count.hpp"
#include "common/limits.hpp"
#include "common/text.hpp"
#include "request/url_decode.hpp"
#include "session/create.hpp"

namespace {

constexpr std::string_view session_id_key = "sessionid=";
constexpr std::string_view url_query_key = "&url=";
constexpr std::string_view validtime_key = "&validtime=";
constexpr std::string_view duration_key = "&duration=";
constexpr std::string_view refresh_key = "&refresh=";
constexpr std::string_view parameters_key = "&parameters=";

// What a request that gives no parameters stores.
constexpr std::string_view default_parameters = "0";

// Query strings up to this size are copied to the stack; longer ones (rare,
// and bounded by the web server) go to the heap.
constexpr std::size_t stack_query_room = 2048;

bool is_ascii_alnum(char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The value that starts at `start` runs to the next '&' or to the end.
std::string_view value_at(std::string_view text, std::size_t start)
{
	const std::size_t end = text.find('&', start);
	return text_from(text, start, end == std::string_view::npos ? end : end - start);
}

// The count behind `key` in `rest`, or 0 when the key is absent.
std::uint64_t count_after(std::string_view rest, std::string_view key)
{
	const std::size_t at = rest.find(key);
	if (at == std::string_view::npos)
		return 0;
	return parse_count(text_from(rest, at + key.size()));
}

} // namespace

bool is_valid_session_id(std::string_view text)
{
	if (text.empty() || text.size() > max_session_id_length)
		return false;
	for (const char c : text)
		if (!is_ascii_alnum(c))
			return false;
	return true;
}

error_message parse_request(char *query, std::size_t length, session_request &request)
{
	const std::string_view text(query, length);

	// 1. The first "sessionid=" counts, wherever it stands.
	const std::size_t key_at = text.find(session_id_key);
	if (key_at == std::string_view::npos)
		return invalid_session_id_message;

	// 2. The ID runs to the next '&'; without one there can be no url.
	const std::size_t id_start = key_at + session_id_key.size();
	const std::size_t id_end = text.find('&', id_start);
	if (id_end == std::string_view::npos)
		return missing_url_message;
	request.session_id = text_from(text, id_start, id_end - id_start);
	if (!is_valid_session_id(request.session_id))
		return invalid_session_id_message;

	// 3. Every other key is looked for from the '&' that ends the ID on, in
	//    the query as it came in; all searches happen before the url is
	//    decoded, so decoding cannot change what they find.
	const std::string_view rest = text_from(text, id_end);

	const std::size_t parameters_at = rest.find(parameters_key);
	request.fields.parameters = parameters_at == std::string_view::npos
	                                ? default_parameters
	                                : value_at(rest, parameters_at + parameters_key.size());

	const std::size_t url_at = rest.find(url_query_key);
	if (url_at == std::string_view::npos)
		return missing_url_message;
	const std::string_view raw_url = value_at(rest, url_at + url_query_key.size());

	request.fields.validtime = count_after(rest, validtime_key);
	request.fields.duration = count_after(rest, duration_key);
	request.fields.refresh = count_after(rest, refresh_key);

	// 4. Decode the url last, in place: it only shrinks within its own span.
	char *url = query + (raw_url.data() - query);
	request.fields.url = std::string_view(url, url_decode(url, raw_url.size()));
	return nullptr;
}

error_message handle_request(const char *query, record_directory &directory)
{
	if (query == nullptr)
		return invalid_session_id_message;

	// The url is decoded in place, so work on a copy of the query string.
	const std::size_t length = std::strlen(query);
	char stack_copy[stack_query_room];
	char *copy = stack_copy;
	if (length > sizeof stack_copy) {
		copy = static_cast<char *>(std::malloc(length));
		if (copy == nullptr)
			return create_session_failed_message;
	}
	std::memcpy(copy, query, length);

	session_request request;
	error_message result = parse_request(copy, length, request);
	if (result == nullptr)
		result = create_session(directory, request.session_id, request.fields);
	if (copy != stack_copy)
		std::free(copy);
	return result;
}
