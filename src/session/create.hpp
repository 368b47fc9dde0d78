// Writing a session record.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/messages.hpp"

// Creates or replaces the record of `session_id`.  The record is written to
// a hidden temporary file beside it and renamed over it, so a reader sees the
// old record or the new one, never a mix, and a failure leaves whatever stood
// at the record path as it was, with no temporary behind.  Yields nullptr,
// create_session_failed_message or write_failed_message.
error_message create_session(std::string_view session_id, std::string_view url,
                             std::uint64_t validtime, std::uint64_t duration, std::uint64_t refresh,
                             std::string_view parameters);
