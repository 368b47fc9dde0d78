#include "session/validto.hpp"

#include "common/count.hpp"
#include "common/text.hpp"

std::uint64_t record_validto(std::string_view content)
{
	static constexpr std::string_view key = "VALIDTO=";

	// One pass over the bytes, line by line, ending at the first zero byte:
	// a record's VALIDTO line comes early, so little more than the lines
	// before it is ever looked at.  The count stops at a zero byte by
	// itself, since that is neither white space, a sign nor a digit.
	std::size_t at = 0;
	while (at < content.size()) {
		const std::string_view line = text_from(content, at);
		if (line.starts_with(key))
			return parse_count(text_from(line, key.size()));
		for (; at < content.size() && content[at] != '\n'; ++at)
			if (content[at] == '\0')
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
