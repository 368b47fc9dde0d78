// The names of the temporary files that records are written to before they
// are renamed into place, and when one is stale.  A temporary is
// ".NAME.PID.N": hidden, so no sweep judges it, and unique to the writing
// process and its attempt number N.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Room for a temporary name, terminator included.
inline constexpr std::size_t temporary_room = NAME_MAX + 1;

// How many temporary names a writer tries when one is taken (a stale
// temporary left by a killed process whose ID came round again).  Attempt
// numbers are single digits.
inline constexpr unsigned temporary_attempts = 8;

// Writes the temporary name for record `name`, process `pid` and attempt
// number `attempt` (below temporary_attempts) into `temporary`, with a
// terminating zero byte, and yields its length.  When the whole name would
// not fit into a directory entry, the record name is cut so that it does;
// the process ID still makes it unique.  Yields 0 for an empty record name.
std::size_t format_temporary_name(std::string_view name, std::uint64_t pid, unsigned attempt,
                                  char (&temporary)[temporary_room]);

// A writer holds its temporary from its creation to its rename, about a
// second at most.  One untouched for longer than this was left by a writer
// that was killed (SIGKILL, a power cut).  Its process ID proves nothing:
// it may name a process of another PID namespace that shares the
// directory, or, by now, another process.
inline constexpr std::int64_t stale_temporary_seconds = 600;

// True when the directory entry `entry` is named as format_temporary_name()
// names temporaries.
bool is_temporary_name(std::string_view entry);
