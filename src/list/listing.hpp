// What session-register-list shows of a record: its line in the listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.hpp"

// Writes `url` so that no byte of it can act on a terminal, and so that the
// line shows the url as it could be requested again: every byte outside the
// printable ASCII characters other than the blank (0x21 to 0x7e), and every
// '%', is written as '%' and two upper-case hexadecimal digits.
void put_shown_url(text_out &out, std::string_view url);

// Writes the line of a live session: its ID, the seconds left until VALIDTO
// at uptime `now` ("-" for a VALIDTO of 0, which the sweep never removes),
// and its url shown as put_shown_url() shows it, separated by tabs and ended
// by a line feed.  `now` must not be past `validto`.
void put_session_line(text_out &out, std::string_view id, std::uint64_t validto, std::uint64_t now,
                      std::string_view url);
