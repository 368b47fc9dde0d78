// The session record: its fields and its format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The fields that a request gives its record.
struct record_fields {
	std::string_view url;        // Percent-decoded already.
	std::uint64_t validtime = 0; // Seconds; 0 stands for default_validtime.
	std::uint64_t duration = 0;
	std::uint64_t refresh = 0;
	std::string_view parameters; // As the query string holds it.
};

// Room for a formatted record, terminator included: a record holds at most
// record_room - 1 characters.
inline constexpr std::size_t record_room = 512;

// A request that gives a validtime of 0 stores this many seconds instead.
inline constexpr std::uint64_t default_validtime = 30;

// The key of the line the sweep judges a file by; the writer writes it.
inline constexpr std::string_view validto_key = "VALIDTO=";

// The characters of a record that are the same in every record: the keys,
// the '=' signs, the quotes and the line feeds.
inline constexpr std::size_t record_fixed_length = 69;

// True when the text can stand between single quotes on one record line: it
// holds neither a single quote nor a line feed.
bool record_is_quotable(std::string_view text);

// True when the record of `fields` written at uptime `created` can be
// stored: its url and parameters are quotable, and it fits in
// record_room - 1 characters.
bool record_can_be_stored(const record_fields &fields, std::uint64_t created);

// Formats the seven-line record of `fields` written at uptime `created` into
// `record` and yields its length, or 0 when it cannot be stored.  A
// validtime of 0 is stored as 30; VALIDTO is CREATED + VALIDTIME modulo
// 2^64.
std::size_t format_record(char (&record)[record_room], const record_fields &fields,
                          std::uint64_t created);
