// Writing text and decimal numbers into a buffer of fixed room, and taking
// parts of a text.  Every writer is given the end of its room and stops at
// it: a text that does not fit marks the output as overflowed, and nothing
// is ever written past the end.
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

// Where the next byte goes, and the end of the room.  Once something did not
// fit, `overflowed` is set and every later write is refused too.
struct text_out {
	char *at;
	char *end;
	bool overflowed = false;
};

template <std::size_t room> text_out text_into(char (&buffer)[room])
{
	return text_out{buffer, buffer + room};
}

inline void put_text(text_out &out, std::string_view text)
{
	if (out.overflowed || text.size() > static_cast<std::size_t>(out.end - out.at)) {
		out.overflowed = true;
		return;
	}
	// An empty text may have no bytes at all to copy from.
	if (!text.empty())
		std::memcpy(out.at, text.data(), text.size());
	out.at += text.size();
}

// Writes `value` in plain unsigned decimal: no sign, no leading zeros.
inline void put_decimal(text_out &out, std::uint64_t value)
{
	const std::size_t length = decimal_length(value);
	if (out.overflowed || length > static_cast<std::size_t>(out.end - out.at)) {
		out.overflowed = true;
		return;
	}
	char *digit = out.at + length;
	do {
		*--digit = static_cast<char>('0' + value % 10);
		value /= 10;
	} while (value != 0);
	out.at += length;
}

// Ends the text with a zero byte and yields its length without it, or 0 when
// anything did not fit (the zero byte included).
inline std::size_t end_text(text_out &out, char *start)
{
	if (out.overflowed || out.at == out.end) {
		out.overflowed = true;
		return 0;
	}
	*out.at = '\0';
	return static_cast<std::size_t>(out.at - start);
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
