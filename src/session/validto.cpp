#include "session/validto.hpp"

#include <cstring>

#include "common/count.hpp"
#include "common/text.hpp"
#include "session/record.hpp"

namespace {

// The position of the first line feed or zero byte in `text` from `at` on,
// or the end.  Eight bytes are tested at a time: a word holds a zero byte
// exactly when (word - 0x01..01) & ~word & 0x80..80 is not 0, and a line
// feed where word ^ 0x0a..0a holds a zero byte.  Which byte of a matching
// word it was is then found byte by byte, so byte order plays no part.
std::size_t line_end(std::string_view text, std::size_t at)
{
	constexpr std::uint64_t ones = 0x0101010101010101;
	constexpr std::uint64_t highs = 0x8080808080808080;
	constexpr std::uint64_t feeds = ones * static_cast<unsigned char>('\n');
	while (text.size() - at >= sizeof(std::uint64_t)) {
		std::uint64_t word = 0;
		std::memcpy(&word, text.data() + at, sizeof word);
		const std::uint64_t unfed = word ^ feeds;
		if (((((word - ones) & ~word) | ((unfed - ones) & ~unfed)) & highs) != 0)
			break;
		at += sizeof word;
	}
	while (at < text.size() && text[at] != '\n' && text[at] != '\0')
		++at;
	return at;
}

} // namespace

std::uint64_t record_validto(std::string_view content)
{
	// Line by line, ending at the first zero byte.  The count stops at a
	// zero byte by itself, since that is neither white space, a sign nor a
	// digit.
	std::size_t at = 0;
	while (at < content.size()) {
		if (text_from(content, at).starts_with(validto_key))
			return parse_count(text_from(content, at + validto_key.size()));
		at = line_end(content, at);
		if (at == content.size() || content[at] == '\0')
			return 0;
		++at;
	}
	return 0;
}

bool record_has_expired(std::string_view content, std::uint64_t now)
{
	const std::uint64_t validto = record_validto(content);
	return validto != 0 && now > validto;
}
