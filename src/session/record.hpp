// Session records: where they lie and their format.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/limits.hpp"

// The session directory prefix when SESSION_DIR is unset.
inline constexpr std::string_view default_session_dir = "/var/run/session/";

// Room for a record path, terminator included.  A longer path could not be
// opened anyway.
inline constexpr std::size_t path_room = PATH_MAX;

// A request that gives a validtime of 0 stores this many seconds instead.
inline constexpr std::uint64_t default_validtime = 30;

// The characters of a record that are the same in every record: the keys,
// the '=' signs, the quotes and the line feeds.
inline constexpr std::size_t record_fixed_length = 69;

// The value of SESSION_DIR when it is set (even to an empty text), otherwise
// the default directory.  It is a plain text prefix: paths are the prefix
// followed directly by a name, so a prefix naming a directory ends in '/'.
std::string_view session_dir_prefix();

// Writes the prefix followed by the name, cut after its 64th byte, and a zero
// byte into `path`.  Yields the path's length, or 0 when it does not fit.
std::size_t session_path(std::string_view prefix, std::string_view name, char (&path)[path_room]);

// The length of the part of `path` that names its directory: everything up to
// and including the last '/', or 0 when the path is relative to the working
// directory.
std::size_t directory_part_length(std::string_view path);

// Writes the directory part of `path`, or "." when it has none, with a
// terminating zero byte.  Yields false when it does not fit.
bool directory_of(std::string_view path, char (&directory)[path_room]);

// True when the text can stand between single quotes on one record line: it
// holds neither a single quote nor a line feed.
bool record_is_quotable(std::string_view text);

// Formats the seven-line record written at uptime `created` into `record`
// and yields its length, or 0 when it would exceed record_room - 1 bytes.
// A validtime of 0 is stored as 30; VALIDTO is CREATED + VALIDTIME modulo
// 2^64.
std::size_t format_record(char (&record)[record_room], std::string_view url, std::uint64_t created,
                          std::uint64_t validtime, std::uint64_t duration, std::uint64_t refresh,
                          std::string_view parameters);
