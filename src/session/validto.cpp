#include "session/validto.hpp"

#include "common/count.hpp"
#include "common/text.hpp"

std::uint64_t record_validto(std::string_view content)
{
	static constexpr std::string_view key = "VALIDTO=";

	content = text_from(content, 0, content.find('\0'));
	std::size_t line = 0;
	while (line < content.size()) {
		const std::string_view rest = text_from(content, line);
		if (rest.starts_with(key))
			return parse_count(text_from(rest, key.size()));
		const std::size_t end = content.find('\n', line);
		if (end == std::string_view::npos)
			break;
		line = end + 1;
	}
	return 0;
}

bool record_has_expired(std::string_view content, std::uint64_t now)
{
	const std::uint64_t validto = record_validto(content);
	return validto != 0 && now > validto;
}
