// The names of the temporary files that records (and the lock file) are
// written to before they are renamed into place, and when one is stale.  A
// temporary is ".NAME.CREATED.PID.RANDOM": hidden, so that no sweep judges
// it as a record; CREATED is the uptime at which it was made, PID the
// writer's process ID and RANDOM temporary_random_digits hexadecimal digits
// of this process's own randomness (this_process_temporary()).  The process
// ID alone is not unique: writers in two PID namespaces that share the
// directory may have the same one, and a dead writer's ID soon belongs to
// another process.  The random part is.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Room for a temporary name, terminator included.
inline constexpr std::size_t temporary_room = NAME_MAX + 1;

// The random part of a name: this many hexadecimal digits.
inline constexpr std::size_t temporary_random_digits = 16;

// A writer holds its temporary from its creation to its rename, no longer
// than its lock budget (lock_wait_budget_ns).  One made longer ago than this
// on the uptime clock was left by a writer that was killed (SIGKILL, a power
// cut) or has been stopped for so long (a paused container) that it must
// fail.  The uptime clock, unlike the wall clock and the file times kept on
// it, never jumps: a board without a real-time clock that sets its time once
// the network is up makes no temporary in use look old.
inline constexpr std::uint64_t stale_temporary_seconds = 600;

// What makes a temporary's name unique.
struct temporary_identity {
	std::uint64_t created = 0; // Uptime seconds.
	std::uint64_t pid = 0;
	std::uint64_t random = 0;
};

// Writes the temporary name for record `name` into `temporary`, with a
// terminating zero byte, and yields its length.  When the whole name would
// not fit into a directory entry, the record name is cut so that it does;
// the rest still makes it unique.  Yields 0 for an empty record name.
std::size_t format_temporary_name(std::string_view name, const temporary_identity &identity,
                                  char (&temporary)[temporary_room]);

// True when the directory entry `entry` is named as format_temporary_name()
// names temporaries; `created` is then the uptime at which it was made.
bool parse_temporary_name(std::string_view entry, std::uint64_t &created);

// True when a temporary made at uptime `created` is stale at uptime `now`:
// made more than stale_temporary_seconds ago, or after `now`, which on one
// clock means in an earlier boot (or under another clock, which no writer of
// the directory may use).  `now` must be read after the entry was listed.
bool temporary_is_stale(std::uint64_t created, std::uint64_t now);

// This process's identity for a temporary made at uptime `created`: its
// process ID, and randomness that the kernel handed it at its start
// (AT_RANDOM), which costs no system call to read.
temporary_identity this_process_temporary(std::uint64_t created);
