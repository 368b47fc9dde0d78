// The fixed limit that both halves of the program share.
#pragma once

#include <cstddef>

// A session ID has 1 to this many ASCII letters and digits, and a record
// path keeps room for this many bytes of name: the sweep judges a longer
// directory entry under its first this-many bytes.
inline constexpr std::size_t max_session_id_length = 64;
