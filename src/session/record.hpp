// Session records: where they lie, their format, and writing one.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

// A failing operation yields the message text the client sees; success
// yields nullptr.
using error_message = const char *;

inline constexpr char create_session_failed_message[] = "ERROR: Failed to create session";
inline constexpr char write_failed_message[] = "ERROR: Failed to write sessioninfo";

// The session directory prefix when SESSION_DIR is unset.
inline constexpr std::string_view default_session_dir = "/var/run/session/";

// At most this many bytes of a name are used for a record path.
inline constexpr std::size_t max_record_name_length = 64;

// Room for a record path, terminator included.  A longer path could not be
// opened anyway.
inline constexpr std::size_t path_room = PATH_MAX;

// Room for a formatted record, terminator included: a record holds at most
// record_room - 1 characters.
inline constexpr std::size_t record_room = 512;

// What SESSION_DIR gives, or 30 seconds when it gives 0.
inline constexpr std::uint64_t default_validtime = 30;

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

// The system's uptime in whole seconds: the value of the uptime field that
// sysinfo() reports.
std::uint64_t uptime_seconds();

// Creates or replaces the record of `session_id`.  The record is written to
// a hidden temporary file beside it and renamed over it, so a reader sees the
// old record or the new one, never a mix, and a failure leaves whatever stood
// at the record path as it was.
error_message create_session(std::string_view session_id, std::string_view url,
                             std::uint64_t validtime, std::uint64_t duration, std::uint64_t refresh,
                             std::string_view parameters);
