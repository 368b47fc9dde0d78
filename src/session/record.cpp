#include "session/record.hpp"

#include "common/text.hpp"

namespace {

constexpr std::string_view quote = "'";
constexpr std::string_view line_end = "\n";

// What ends a quoted text: its closing quote, or, refused, a line feed or a
// zero byte, which no record holds.
constexpr std::string_view text_ends("'\n\0", 3);

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// Reads a count as format_record() writes it from the start of `text`:
// "0", or digits without a leading zero, within 2^64 - 1.  Yields how many
// bytes it took, or 0.
std::size_t read_count(std::string_view text, std::uint64_t &value)
{
	std::size_t length = 0;
	value = 0;
	while (length < text.size() && is_digit(text[length])) {
		const auto digit = static_cast<std::uint64_t>(text[length] - '0');
		if ((length == 1 && text[0] == '0') || __builtin_mul_overflow(value, 10, &value) ||
		    __builtin_add_overflow(value, digit, &value))
			return 0;
		++length;
	}
	return length;
}

} // namespace

bool record_is_quotable(std::string_view text)
{
	return text.find_first_of("'\n") == std::string_view::npos;
}

record_values stored_values(const record_fields &fields, std::uint64_t created)
{
	record_values values;
	values.url = fields.url;
	values.created = created;
	values.validtime = fields.validtime == 0 ? default_validtime : fields.validtime;
	values.validto = created + values.validtime; // Wraps modulo 2^64 by design.
	values.duration = fields.duration;
	values.refresh = fields.refresh;
	values.parameters = fields.parameters;
	return values;
}

std::size_t format_record(char (&record)[record_room], const record_fields &fields,
                          std::uint64_t created)
{
	if (!record_is_quotable(fields.url) || !record_is_quotable(fields.parameters))
		return 0;
	const record_values values = stored_values(fields, created);
	text_out out = text_into(record);
	for (const record_line &line : record_lines) {
		put_text(out, line.key);
		if (line.text != nullptr) {
			put_text(out, quote);
			put_text(out, values.*line.text);
			put_text(out, quote);
		} else {
			put_decimal(out, values.*line.count);
		}
		put_text(out, line_end);
	}
	return end_text(out, record);
}

bool parse_record(std::string_view content, record_values &values)
{
	if (content.size() > record_room - 1)
		return false;
	std::size_t at = 0;
	for (const record_line &line : record_lines) {
		if (!text_from(content, at).starts_with(line.key))
			return false;
		at += line.key.size();
		if (line.text != nullptr) {
			// A quote, a text without quotes, line feeds or zero bytes, a
			// quote.
			if (!text_from(content, at).starts_with(quote))
				return false;
			const std::size_t begin = at + quote.size();
			const std::size_t end = content.find_first_of(text_ends, begin);
			if (end == std::string_view::npos || content[end] != '\'')
				return false;
			values.*line.text = text_from(content, begin, end - begin);
			at = end + quote.size();
		} else {
			const std::size_t length =
			    read_count(text_from(content, at), values.*line.count);
			if (length == 0)
				return false;
			at += length;
		}
		if (!text_from(content, at).starts_with(line_end))
			return false;
		at += line_end.size();
	}
	return at == content.size();
}
