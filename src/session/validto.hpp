// Judging a file by its VALIDTO line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Only this many bytes at the start of a file are ever examined by the sweep.
inline constexpr std::size_t sweep_read_window = 512;

// The VALIDTO value of a file whose first bytes are `content`, or 0 when it
// has no usable one.  The content ends at its first zero byte.  The first
// line that begins with "VALIDTO=" counts; its value is converted as a count
// (white space, sign, digits up to the first other byte), and a value that
// is out of range, has no digit, or is 0 is not usable.
std::uint64_t record_validto(std::string_view content);

// True when a file with these first bytes is a record whose validity has
// passed at uptime `now`: it has a usable VALIDTO and now is later.
bool record_has_expired(std::string_view content, std::uint64_t now);
