// Writing a session record.
#pragma once

#include <string_view>

#include "common/messages.hpp"
#include "session/record.hpp"
#include "session/record_directory.hpp"

// Creates or replaces the record of `session_id` with `fields` in
// `directory`, which main() opened for the request's prefix.  The record is
// written to a hidden temporary file beside it and renamed over it, so a
// reader sees the old record or the new one, never a mix, and a failure
// leaves whatever stood at the record path as it was, with no temporary
// behind.  Yields nullptr, create_session_failed_message or
// write_failed_message.
error_message create_session(record_directory &directory, std::string_view session_id,
                             const record_fields &fields);
