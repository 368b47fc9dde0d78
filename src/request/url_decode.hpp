// Percent-decoding of the url value of a request.
#pragma once

#include <cstddef>

// Yields the byte that the escape "%hl" stands for.  The characters are not
// validated: a digit counts as its value, any other character is folded to
// upper case (ASCII letters only) and counts as its code minus 55, and the
// result is reduced to its low eight bits.  So "%zz" is 'S' and "%G0" is 0.
unsigned char hex_pair_value(char high, char low);

// Decodes the `length` bytes at `value` in place and yields the length of the
// decoded text.  Every "%hl" becomes one byte, everything else (a '+'
// included) is copied unchanged, and the text ends early at the first decoded
// zero byte.  A '%' with fewer than two bytes after it is copied unchanged.
// Only value[0, length) is read or written; the result is never longer.
std::size_t url_decode(char *value, std::size_t length);
