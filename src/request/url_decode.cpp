#include "request/url_decode.hpp"

namespace {

// The digit value of one character of an escape.  Non-hex characters get a
// value by the same arithmetic; the caller keeps only the low eight bits, so
// whether `char` is signed on this processor makes no difference.
int escape_digit_value(unsigned char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'z')
		c = static_cast<unsigned char>(c - 'a' + 'A');
	return static_cast<int>(c) - 55;
}

} // namespace

unsigned char hex_pair_value(char high, char low)
{
	const int value = 16 * escape_digit_value(static_cast<unsigned char>(high)) +
	                  escape_digit_value(static_cast<unsigned char>(low));
	return static_cast<unsigned char>(value & 0xff);
}

std::size_t url_decode(char *value, std::size_t length)
{
	std::size_t in = 0;
	std::size_t out = 0;
	while (in < length) {
		if (value[in] == '%' && length - in >= 3) {
			const unsigned char byte = hex_pair_value(value[in + 1], value[in + 2]);
			if (byte == 0)
				return out;
			value[out++] = static_cast<char>(byte);
			in += 3;
		} else {
			value[out++] = value[in++];
		}
	}
	return out;
}
