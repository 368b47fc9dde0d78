#include "session/record.hpp"

#include <cstdlib>

#include "common/text.hpp"

std::string_view session_dir_prefix()
{
	const char *value = std::getenv("SESSION_DIR");
	return value != nullptr ? std::string_view(value) : default_session_dir;
}

std::size_t session_path(std::string_view prefix, std::string_view name, char (&path)[path_room])
{
	name = text_from(name, 0, max_session_id_length);
	const std::size_t length = prefix.size() + name.size();
	if (length >= path_room)
		return 0;
	char *end = put_text(put_text(path, prefix), name);
	*end = '\0';
	return length;
}

std::size_t directory_part_length(std::string_view path)
{
	const std::size_t slash = path.rfind('/');
	return slash == std::string_view::npos ? 0 : slash + 1;
}

bool directory_of(std::string_view path, char (&directory)[path_room])
{
	const std::size_t length = directory_part_length(path);
	if (length >= path_room)
		return false;
	char *end =
	    length == 0 ? put_text(directory, ".") : put_text(directory, path.substr(0, length));
	*end = '\0';
	return true;
}

bool record_is_quotable(std::string_view text)
{
	return text.find_first_of("'\n") == std::string_view::npos;
}

std::size_t format_record(char (&record)[record_room], std::string_view url, std::uint64_t created,
                          std::uint64_t validtime, std::uint64_t duration, std::uint64_t refresh,
                          std::string_view parameters)
{
	static constexpr std::string_view url_key = "URL='";
	static constexpr std::string_view created_key = "'\nCREATED=";
	static constexpr std::string_view validtime_key = "\nVALIDTIME=";
	static constexpr std::string_view validto_key = "\nVALIDTO=";
	static constexpr std::string_view duration_key = "\nDURATION=";
	static constexpr std::string_view refresh_key = "\nREFRESH=";
	static constexpr std::string_view parameters_key = "\nPARAMETERS='";
	static constexpr std::string_view record_end = "'\n";
	static constexpr std::size_t fixed_length =
	    url_key.size() + created_key.size() + validtime_key.size() + validto_key.size() +
	    duration_key.size() + refresh_key.size() + parameters_key.size() + record_end.size();
	static_assert(fixed_length == record_fixed_length);

	if (validtime == 0)
		validtime = default_validtime;
	const std::uint64_t validto = created + validtime; // Wraps modulo 2^64 by design.

	// Measure before writing; the texts may be long enough to overflow the sum
	// only in theory, so compare them one by one against the room.
	constexpr std::size_t limit = record_room - 1;
	if (url.size() > limit || parameters.size() > limit)
		return 0;
	const std::size_t length = fixed_length + url.size() + parameters.size() +
	                           decimal_length(created) + decimal_length(validtime) +
	                           decimal_length(validto) + decimal_length(duration) +
	                           decimal_length(refresh);
	if (length > limit)
		return 0;

	char *out = record;
	out = put_text(out, url_key);
	out = put_text(out, url);
	out = put_text(out, created_key);
	out = put_decimal(out, created);
	out = put_text(out, validtime_key);
	out = put_decimal(out, validtime);
	out = put_text(out, validto_key);
	out = put_decimal(out, validto);
	out = put_text(out, duration_key);
	out = put_decimal(out, duration);
	out = put_text(out, refresh_key);
	out = put_decimal(out, refresh);
	out = put_text(out, parameters_key);
	out = put_text(out, parameters);
	out = put_text(out, record_end);
	*out = '\0';
	return length;
}
