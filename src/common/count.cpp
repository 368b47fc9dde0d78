#include "common/count.hpp"

namespace {

// White space as the C locale's isspace() sees it.
bool is_c_space(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

std::uint64_t parse_count(std::string_view text)
{
	std::size_t i = 0;
	while (i < text.size() && is_c_space(text[i]))
		++i;
	bool negative = false;
	if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
		negative = text[i] == '-';
		++i;
	}
	std::uint64_t value = 0;
	for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
		const auto digit = static_cast<std::uint64_t>(text[i] - '0');
		if (__builtin_mul_overflow(value, 10, &value) ||
		    __builtin_add_overflow(value, digit, &value))
			return 0; // Out of range: the conversion would report ERANGE.
	}
	return negative ? 0 - value : value;
}
