// The whole handling of a query string, short of the file system: the fields
// are found and checked, and the record that would be written is exactly
// the one the record format's template gives, formatted here by the C
// library, as an oracle of its own; it is stored exactly when that text is
// quotable and at most 511 characters long, and it reads back with VALIDTO =
// CREATED + VALIDTIME modulo 2^64.

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "check.hpp"
#include "request/handler.hpp"
#include "session/record.hpp"
#include "session/validto.hpp"

namespace {

// The record's template, as the C library formats it.
std::string templated_record(const record_fields &fields, std::uint64_t created)
{
	static constexpr char form[] =
	    "URL='%.*s'\nCREATED=%" PRIu64 "\nVALIDTIME=%" PRIu64 "\nVALIDTO=%" PRIu64
	    "\nDURATION=%" PRIu64 "\nREFRESH=%" PRIu64 "\nPARAMETERS='%.*s'\n";
	const std::uint64_t validtime = fields.validtime == 0 ? 30 : fields.validtime;
	const auto url_length = static_cast<int>(fields.url.size());
	const auto parameters_length = static_cast<int>(fields.parameters.size());
	const int length =
	    std::snprintf(nullptr, 0, form, url_length, fields.url.data(), created, validtime,
	                  created + validtime, fields.duration, fields.refresh, parameters_length,
	                  fields.parameters.data());
	FUZZ_CHECK(length > 0);
	std::string text(static_cast<std::size_t>(length) + 1, '\0');
	std::snprintf(text.data(), text.size(), form, url_length, fields.url.data(), created,
	              validtime, created + validtime, fields.duration, fields.refresh,
	              parameters_length, fields.parameters.data());
	text.pop_back();
	return text;
}

bool quotable(std::string_view text)
{
	return text.find('\'') == std::string_view::npos &&
	       text.find('\n') == std::string_view::npos;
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
	const record_fields &fields = request.fields;
	FUZZ_CHECK(is_valid_session_id(request.session_id));
	FUZZ_CHECK(fields.url.find('\0') == std::string_view::npos);
	FUZZ_CHECK(fields.parameters.find('&') == std::string_view::npos);

	// What create_session would write, at two moments of the clock.
	for (const std::uint64_t created : {std::uint64_t{1000}, UINT64_MAX - 5}) {
		const std::string expected = templated_record(fields, created);
		const bool storable = quotable(fields.url) && quotable(fields.parameters) &&
		                      expected.size() <= record_room - 1;
		char record[record_room];
		const std::size_t record_length = format_record(record, fields, created);
		FUZZ_CHECK((record_length != 0) == storable);
		if (record_length == 0)
			continue;
		const std::string_view written(record, record_length);
		FUZZ_CHECK(written == expected);
		const std::uint64_t validto =
		    created + (fields.validtime == 0 ? default_validtime : fields.validtime);
		FUZZ_CHECK(record_validto(written) == validto || validto == 0);
		// And every reader reads back the values written.
		record_values read;
		FUZZ_CHECK(parse_record(written, read));
		FUZZ_CHECK(read.url == fields.url && read.parameters == fields.parameters);
		FUZZ_CHECK(read.created == created && read.validto == validto);
		FUZZ_CHECK(read.duration == fields.duration && read.refresh == fields.refresh);
	}
	return 0;
}
