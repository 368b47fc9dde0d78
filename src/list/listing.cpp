/*
 * Builds a session's line piece by piece in a text_out, which remembers an overflow, so the caller
 * can check once at the end.
 */
#include "list/listing.hpp"

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

bool is_shown_as_it_is(unsigned char byte)
{
	return byte > ' ' && byte < 0x7f && byte != '%';
}

} // namespace

void put_shown_url(text_out &out, std::string_view url)
{
	for (const char c : url) {
		const auto byte = static_cast<unsigned char>(c);
		if (is_shown_as_it_is(byte)) {
			put_text(out, std::string_view(&c, 1));
		} else {
			// The high four bits give the first digit, the low four the second: a blank (0x20)
			// becomes %20.
			const char escape[] = {'%', hex_digits[byte >> 4], hex_digits[byte & 0xf]};
			put_text(out, std::string_view(escape, sizeof escape));
		}
	}
}

void put_session_line(text_out &out, std::string_view id, std::uint64_t validto, std::uint64_t now,
                      std::string_view url)
{
	put_text(out, id);
	put_text(out, "\t");
	// With `validto` 130 and `now` 100 this writes 30.
	if (validto == 0)
		put_text(out, "-");
	else
		put_decimal(out, validto - now);
	put_text(out, "\t");
	put_shown_url(out, url);
	put_text(out, "\n");
}
