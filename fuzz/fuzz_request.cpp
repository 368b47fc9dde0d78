// The whole handling of a query string, short of the file system: the fields
// are found and checked, and the record that would be written is at most 511
// characters, holds no line feed or quote inside a value, and reads back with
// VALIDTO = CREATED + VALIDTIME modulo 2^64.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "check.hpp"
#include "common/text.hpp"
#include "request/handler.hpp"
#include "session/record.hpp"
#include "session/validto.hpp"

namespace {

// The length the record must have, counted from its fields.
std::size_t expected_length(const session_request &request, std::uint64_t created)
{
	const std::uint64_t validtime =
	    request.validtime == 0 ? default_validtime : request.validtime;
	return record_fixed_length + request.url.size() + request.parameters.size() +
	       decimal_length(created) + decimal_length(validtime) +
	       decimal_length(created + validtime) + decimal_length(request.duration) +
	       decimal_length(request.refresh);
}

// Counts the lines of a record and checks that each holds what it should.
void check_record(std::string_view record, const session_request &request, std::uint64_t created)
{
	FUZZ_CHECK(record.size() <= record_room - 1);
	FUZZ_CHECK(record.size() == expected_length(request, created));
	FUZZ_CHECK(record.back() == '\n');
	std::size_t lines = 0;
	for (const char c : record)
		lines += c == '\n';
	FUZZ_CHECK(lines == 7);
	FUZZ_CHECK(record.starts_with("URL='"));
	// Exactly four quotes: the ones around the url and the parameters.
	std::size_t quotes = 0;
	for (const char c : record)
		quotes += c == '\'';
	FUZZ_CHECK(quotes == 4);

	const std::uint64_t validtime =
	    request.validtime == 0 ? default_validtime : request.validtime;
	const std::uint64_t validto = created + validtime;
	FUZZ_CHECK(record_validto(record) == validto || validto == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	// The environment cannot carry a zero byte: the query ends at the first.
	const std::string_view input(reinterpret_cast<const char *>(data), size);
	const std::size_t length =
	    input.find('\0') == std::string_view::npos ? size : input.find('\0');
	const std::unique_ptr<char[]> query(new char[length == 0 ? 1 : length]);
	std::memcpy(query.get(), data, length);

	session_request request;
	const error_message failure = parse_request(query.get(), length, request);
	if (failure != nullptr) {
		FUZZ_CHECK(failure == invalid_session_id_message || failure == missing_url_message);
		return 0;
	}
	FUZZ_CHECK(is_valid_session_id(request.session_id));
	FUZZ_CHECK(request.url.find('\0') == std::string_view::npos);
	FUZZ_CHECK(request.parameters.find('&') == std::string_view::npos);

	// What create_session would write, at two moments of the clock.
	if (!record_is_quotable(request.url) || !record_is_quotable(request.parameters))
		return 0;
	for (const std::uint64_t created : {std::uint64_t{1000}, UINT64_MAX - 5}) {
		char record[record_room];
		const std::size_t record_length =
		    format_record(record, request.url, created, request.validtime, request.duration,
		                  request.refresh, request.parameters);
		if (record_length != 0)
			check_record(std::string_view(record, record_length), request, created);
		else
			FUZZ_CHECK(expected_length(request, created) > record_room - 1);
	}
	return 0;
}
