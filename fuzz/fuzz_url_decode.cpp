// The url decoder never grows its input, never reads or writes past it, and
// changes nothing but escapes.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "check.hpp"
#include "request/url_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	// An exactly sized heap copy: any access past it is a sanitizer error.
	const std::unique_ptr<char[]> value(new char[size == 0 ? 1 : size]);
	std::memcpy(value.get(), data, size);
	const std::size_t length = url_decode(value.get(), size);
	const std::string_view input(reinterpret_cast<const char *>(data), size);
	const std::string_view decoded(value.get(), length);

	FUZZ_CHECK(length <= size);
	if (input.find('%') == std::string_view::npos)
		FUZZ_CHECK(decoded == input);

	// Any bytes, escaped in full, decode back to themselves up to the first
	// zero byte.
	static constexpr char hex[] = "0123456789abcdef";
	const std::unique_ptr<char[]> escaped(new char[3 * size + 1]);
	for (std::size_t i = 0; i < size; ++i) {
		escaped[3 * i] = '%';
		escaped[3 * i + 1] = hex[data[i] >> 4];
		escaped[3 * i + 2] = hex[data[i] & 15];
	}
	const std::size_t round_trip = url_decode(escaped.get(), 3 * size);
	const std::string_view original = input.substr(0, input.find('\0'));
	FUZZ_CHECK(std::string_view(escaped.get(), round_trip) == original);
	return 0;
}
