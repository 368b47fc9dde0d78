// The session record: its fields, and its format, which the list of its
// lines below states once for the writer and every reader.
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

// What a record holds, line by line.
struct record_values {
	std::string_view url;
	std::uint64_t created = 0;
	std::uint64_t validtime = 0;
	std::uint64_t validto = 0;
	std::uint64_t duration = 0;
	std::uint64_t refresh = 0;
	std::string_view parameters;
};

// One line of a record: its key, and which value follows it, either between
// single quotes (a text) or bare (a count in plain decimal).  The line ends
// with a line feed.
struct record_line {
	std::string_view key;
	std::string_view record_values::*text;
	std::uint64_t record_values::*count;
};

// The record's lines, in their order.  Changing the record means changing
// this list (and what docs/design.md names beside it).
inline constexpr record_line record_lines[] = {
    {"URL=", &record_values::url, nullptr},
    {"CREATED=", nullptr, &record_values::created},
    {"VALIDTIME=", nullptr, &record_values::validtime},
    {"VALIDTO=", nullptr, &record_values::validto},
    {"DURATION=", nullptr, &record_values::duration},
    {"REFRESH=", nullptr, &record_values::refresh},
    {"PARAMETERS=", &record_values::parameters, nullptr},
};

// The key of the line the sweep judges a file by.
inline constexpr std::string_view validto_key = [] {
	for (const record_line &line : record_lines)
		if (line.count == &record_values::validto)
			return line.key;
	return std::string_view();
}();

// True when the text can stand between single quotes on one record line: it
// holds neither a single quote nor a line feed.
bool record_is_quotable(std::string_view text);

// The values that the record of `fields`, written at uptime `created`,
// holds: a validtime of 0 is stored as default_validtime, and VALIDTO is
// CREATED + VALIDTIME modulo 2^64.
record_values stored_values(const record_fields &fields, std::uint64_t created);

// Formats the record of `fields` written at uptime `created` into `record`
// and yields its length, or 0 when it cannot be stored: a text that cannot
// be quoted, or a record longer than record_room - 1 characters.
std::size_t format_record(char (&record)[record_room], const record_fields &fields,
                          std::uint64_t created);

// Reads a file's first bytes `content` as a record: true, with its values,
// when they have exactly a record's form as format_record() writes one: its
// lines in their order, texts without a zero byte, counts in plain decimal,
// nothing after the last line.
bool parse_record(std::string_view content, record_values &values);
