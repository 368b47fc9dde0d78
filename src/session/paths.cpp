/*
 * Builds paths in the caller's buffer and splits them as text alone, without asking the file
 * system.
 */
#include "session/paths.hpp"

#include <cstdlib>

#include "common/limits.hpp"
#include "common/text.hpp"

std::string_view session_dir_prefix()
{
	const char *value = std::getenv("SESSION_DIR");
	// The view borrows the environment's own text, so changing SESSION_DIR later may leave it
	// dangling.
	return value != nullptr ? std::string_view(value) : default_session_dir;
}

std::size_t session_path(std::string_view prefix, std::string_view name, char (&path)[path_room])
{
	text_out out = text_into(path);
	put_text(out, prefix);
	put_text(out, text_from(name, 0, max_session_id_length));
	return end_text(out, path);
}

std::size_t directory_part_length(std::string_view path)
{
	const std::size_t slash = path.rfind('/');
	return slash == std::string_view::npos ? 0 : slash + 1;
}

bool directory_of(std::string_view path, char (&directory)[path_room])
{
	const std::size_t length = directory_part_length(path);
	text_out out = text_into(directory);
	// The slash is kept, so "/s" yields "/" and not an empty path.
	put_text(out, length == 0 ? std::string_view(".") : text_from(path, 0, length));
	return end_text(out, directory) != 0;
}
