// Reading a decimal count, as both the request's numeric fields and the
// sweep's VALIDTO line are read.
#pragma once

#include <cstdint>
#include <string_view>

// Converts a count the way strtoul() does in base 10: leading white space is
// skipped, one optional sign is taken ('-' negates modulo 2^64), and decimal
// digits are read up to the first other byte.  Yields 0 when no digit was
// read or when the magnitude exceeds 2^64 - 1.
std::uint64_t parse_count(std::string_view text);
