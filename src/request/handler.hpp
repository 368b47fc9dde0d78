// Request handling: from the query string to a session record and a result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/messages.hpp"
#include "session/record.hpp"
#include "session/record_directory.hpp"

// One request: a session ID and the fields of its record.  The texts point
// into the caller's copy of the query string; the url has been
// percent-decoded in place there.
struct session_request {
	std::string_view session_id;
	record_fields fields;
};

// True when `text` has 1 to max_session_id_length bytes (common/limits.hpp),
// all ASCII letters or digits.
bool is_valid_session_id(std::string_view text);

// Finds and checks the fields of the query string `query` of `length` bytes,
// in the order that decides which message a faulty request gets, and fills
// `request`.  The url value is decoded in place inside `query`; nothing else
// is changed.
error_message parse_request(char *query, std::size_t length, session_request &request);

// Serves one request: parses `query` (nullptr when the variable is unset)
// and writes its session record, opening `directory` for the request.
// Yields the message of the first failing step, or nullptr for "OK".
error_message handle_request(const char *query, record_directory &directory);
