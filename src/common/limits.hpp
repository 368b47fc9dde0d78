// The fixed limits of the program, each defined once.
#pragma once

#include <cstddef>

// A session ID has 1 to this many ASCII letters and digits, and a record
// path keeps room for this many bytes of name: the sweep judges a longer
// directory entry under its first this-many bytes.
inline constexpr std::size_t max_session_id_length = 64;

// Room for a formatted record, terminator included: a record holds at most
// record_room - 1 characters.
inline constexpr std::size_t record_room = 512;

// Only this many bytes at the start of a file are ever examined by the sweep.
inline constexpr std::size_t sweep_read_window = 512;
