// Where the session store lies: the session directory prefix, a record's
// path, and the directory part of a path.
#pragma once

#include <climits>
#include <cstddef>
#include <string_view>

// The session directory prefix when SESSION_DIR is unset.
inline constexpr std::string_view default_session_dir = "/var/run/session/";

// Room for a record path, terminator included.  A longer path could not be
// opened anyway.
inline constexpr std::size_t path_room = PATH_MAX;

// The value of SESSION_DIR when it is set (even to an empty text), otherwise
// the default directory.  It is a plain text prefix: paths are the prefix
// followed directly by a name, so a prefix naming a directory ends in '/'.
std::string_view session_dir_prefix();

// Writes the prefix followed by the name, cut after max_session_id_length
// bytes (common/limits.hpp), and a zero byte into `path`.  Yields the path's
// length, or 0 when it does not fit.
std::size_t session_path(std::string_view prefix, std::string_view name, char (&path)[path_room]);

// The length of the part of `path` that names its directory: everything up to
// and including the last '/', or 0 when the path is relative to the working
// directory.
std::size_t directory_part_length(std::string_view path);

// Writes the directory part of `path`, or "." when it has none, with a
// terminating zero byte.  Yields false when it does not fit.
bool directory_of(std::string_view path, char (&directory)[path_room]);
