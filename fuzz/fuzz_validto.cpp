// The sweep's reading of a file's first 512 bytes agrees with the C
// library's conversion over the same zero-terminated content; and a reader
// takes a file for a record exactly when the record's template, formatted by
// the C library with the values it read, gives the file's bytes back.

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "check.hpp"
#include "common/limits.hpp"
#include "session/record.hpp"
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

// The record's template with `values`, as the C library formats it.
std::string_view templated(const record_values &values, char (&out)[2 * sweep_read_window])
{
	const int length =
	    std::snprintf(out, sizeof out,
	                  "URL='%.*s'\nCREATED=%" PRIu64 "\nVALIDTIME=%" PRIu64 "\nVALIDTO=%" PRIu64
	                  "\nDURATION=%" PRIu64 "\nREFRESH=%" PRIu64 "\nPARAMETERS='%.*s'\n",
	                  static_cast<int>(values.url.size()), values.url.data(), values.created,
	                  values.validtime, values.validto, values.duration, values.refresh,
	                  static_cast<int>(values.parameters.size()), values.parameters.data());
	FUZZ_CHECK(length > 0 && static_cast<std::size_t>(length) < sizeof out);
	return std::string_view(out, static_cast<std::size_t>(length));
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

	const std::string_view bytes(reinterpret_cast<const char *>(data), window);
	record_values values;
	if (parse_record(bytes, values)) {
		char formatted[2 * sweep_read_window];
		FUZZ_CHECK(templated(values, formatted) == bytes);
		FUZZ_CHECK(record_validto(bytes) == values.validto);
	}
	return 0;
}
