// The result of an operation that can fail, and every message a client can
// see.  Both halves of the program report through these.
#pragma once

#include <cstddef>

// A failing operation yields the message text the client sees; success
// yields nullptr.
using error_message = const char *;

inline constexpr char invalid_session_id_message[] = "ERROR: Invalid session id";
inline constexpr char missing_url_message[] = "ERROR: Must specify url";
inline constexpr char create_session_failed_message[] = "ERROR: Failed to create session";
inline constexpr char write_failed_message[] = "ERROR: Failed to write sessioninfo";

// The length of the longest message, for buffers that hold a response.
inline constexpr std::size_t longest_message_length = sizeof write_failed_message - 1;
static_assert(sizeof write_failed_message >= sizeof create_session_failed_message &&
              sizeof write_failed_message >= sizeof invalid_session_id_message &&
              sizeof write_failed_message >= sizeof missing_url_message);
