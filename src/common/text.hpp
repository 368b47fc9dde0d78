// Appending text and decimal numbers to a buffer whose room the caller has
// already checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// The number of digits of `value` in plain decimal.
inline std::size_t decimal_length(std::uint64_t value)
{
	std::size_t length = 1;
	while (value >= 10) {
		value /= 10;
		++length;
	}
	return length;
}

inline char *put_text(char *out, std::string_view text)
{
	std::memcpy(out, text.data(), text.size());
	return out + text.size();
}

// Writes `value` in plain unsigned decimal: no sign, no leading zeros.
inline char *put_decimal(char *out, std::uint64_t value)
{
	char *end = out + decimal_length(value);
	char *digit = end;
	do {
		*--digit = static_cast<char>('0' + value % 10);
		value /= 10;
	} while (value != 0);
	return end;
}

// The `count` bytes of `text` from `from` on, or as many as there are.  Unlike
// substr() it never throws: the program is built without exceptions.
inline std::string_view text_from(std::string_view text, std::size_t from,
                                  std::size_t count = std::string_view::npos)
{
	if (from > text.size())
		from = text.size();
	const std::size_t room = text.size() - from;
	return std::string_view(text.data() + from, count < room ? count : room);
}
