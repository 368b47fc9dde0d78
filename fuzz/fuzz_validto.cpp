// The sweep's reading of a file's first 512 bytes agrees with the C
// library's conversion over the same zero-terminated content.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "check.hpp"
#include "common/limits.hpp"
#include "session/validto.hpp"

namespace {

// The rule written out over a C string, as a reference.
std::uint64_t reference_validto(const char *content)
{
	for (const char *line = content; *line != '\0';) {
		if (std::strncmp(line, "VALIDTO=", 8) == 0) {
			errno = 0;
			char *end = nullptr;
			const unsigned long long value = std::strtoull(line + 8, &end, 10);
			if (errno == ERANGE || end == line + 8)
				return 0;
			return value;
		}
		const char *feed = std::strchr(line, '\n');
		if (feed == nullptr)
			break;
		line = feed + 1;
	}
	return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const std::size_t window = size < sweep_read_window ? size : sweep_read_window;
	char content[sweep_read_window + 1];
	std::memcpy(content, data, window);
	content[window] = '\0';

	const std::uint64_t validto = record_validto(std::string_view(content, window));
	FUZZ_CHECK(validto == reference_validto(content));
	FUZZ_CHECK(record_has_expired(std::string_view(content, window), UINT64_MAX) ==
	           (validto != 0 && validto != UINT64_MAX));
	FUZZ_CHECK(!record_has_expired(std::string_view(content, window), 0));
	return 0;
}
