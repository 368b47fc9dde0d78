#include "session/record.hpp"

#include "common/text.hpp"

namespace {

// The record's lines, in their order: each key, then its value, then a line
// feed; the url and the parameters stand between single quotes.
constexpr std::string_view url_key = "URL=";
constexpr std::string_view created_key = "CREATED=";
constexpr std::string_view validtime_key = "VALIDTIME=";
constexpr std::string_view duration_key = "DURATION=";
constexpr std::string_view refresh_key = "REFRESH=";
constexpr std::string_view parameters_key = "PARAMETERS=";
constexpr std::string_view quote = "'";
constexpr std::string_view line_end = "\n";
static_assert(url_key.size() + created_key.size() + validtime_key.size() + validto_key.size() +
                  duration_key.size() + refresh_key.size() + parameters_key.size() +
                  4 * quote.size() + 7 * line_end.size() ==
              record_fixed_length);

// The counts of a record, as it stores them.
struct record_counts {
	std::uint64_t validtime;
	std::uint64_t validto;
};

record_counts counts_of(const record_fields &fields, std::uint64_t created)
{
	const std::uint64_t validtime =
	    fields.validtime == 0 ? default_validtime : fields.validtime;
	return {validtime, created + validtime}; // VALIDTO wraps modulo 2^64 by design.
}

// The length of the record, or more than the room when it cannot fit.  The
// texts are compared one by one against the room first, so that the sum
// cannot overflow.
std::size_t record_length(const record_fields &fields, std::uint64_t created)
{
	constexpr std::size_t limit = record_room - 1;
	if (fields.url.size() > limit || fields.parameters.size() > limit)
		return record_room;
	const record_counts counts = counts_of(fields, created);
	return record_fixed_length + fields.url.size() + fields.parameters.size() +
	       decimal_length(created) + decimal_length(counts.validtime) +
	       decimal_length(counts.validto) + decimal_length(fields.duration) +
	       decimal_length(fields.refresh);
}

char *put_line(char *out, std::string_view key, std::uint64_t value)
{
	return put_text(put_decimal(put_text(out, key), value), line_end);
}

char *put_quoted_line(char *out, std::string_view key, std::string_view value)
{
	out = put_text(put_text(out, key), quote);
	return put_text(put_text(put_text(out, value), quote), line_end);
}

} // namespace

bool record_is_quotable(std::string_view text)
{
	return text.find_first_of("'\n") == std::string_view::npos;
}

bool record_can_be_stored(const record_fields &fields, std::uint64_t created)
{
	return record_is_quotable(fields.url) && record_is_quotable(fields.parameters) &&
	       record_length(fields, created) <= record_room - 1;
}

std::size_t format_record(char (&record)[record_room], const record_fields &fields,
                          std::uint64_t created)
{
	if (!record_can_be_stored(fields, created))
		return 0;
	const record_counts counts = counts_of(fields, created);
	char *out = put_quoted_line(record, url_key, fields.url);
	out = put_line(out, created_key, created);
	out = put_line(out, validtime_key, counts.validtime);
	out = put_line(out, validto_key, counts.validto);
	out = put_line(out, duration_key, fields.duration);
	out = put_line(out, refresh_key, fields.refresh);
	out = put_quoted_line(out, parameters_key, fields.parameters);
	*out = '\0';
	return static_cast<std::size_t>(out - record);
}
