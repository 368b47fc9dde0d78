// The lock file of a record directory: one hidden regular file that stays,
// whose byte locks coordinate every request that works in the directory.
//
// It is made once, exclusively, mode 0600, by the first request that needs
// it, and never removed or replaced by the program; at rest it holds no lock.
// A request running as root gives it to the directory's owner before it
// appears under its name, so that running the program by hand never locks
// the web server's user out.  A request uses it only when it is as the
// program makes it (trusted_lock_file()); otherwise anybody could have put
// it there, and the request coordinates with nobody (the locks are then
// "untrusted", as below).  Its bytes stand for the locks:
//
//   running_byte    held by the request whose pass over the directory runs
//   next_byte       held by the one request that waits to run the next pass
//   directory_byte  held shared by writers around their rename, and
//                   exclusively by a sweep around its check and delete
//
// The first turn_stamp_size bytes of the file hold the uptime at which the
// holder of next_byte took it, written by that holder alone.  Open-file-
// description locks are used throughout: they belong to the open file, not
// to the process, so no other descriptor of the same process releases them,
// and they die with their holder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

#include "common/descriptor.hpp"

// The lock file's name in the record directory.  Hidden names are never
// records, and no temporary is named so.
inline constexpr char lock_file_name[] = ".lock";

inline constexpr off_t running_byte = 0;
inline constexpr off_t next_byte = 1;
inline constexpr off_t directory_byte = 2;

// How a request stands with the lock file of its record directory.
enum class lock_file_state {
	trusted,     // Open, and as the program makes it: coordinate through it.
	untrusted,   // Someone else's, or not a plain file of one link: coordinate
	             // with nobody, as where locks are not supported.
	unavailable, // Could not be opened or made just now: no lock can be had.
	no_room,     // Not there, and the directory is too full to make it: no
	             // request can make the temporary that a rename needs
	             // either, so only deletes can happen, which need no lock
	             // until one of them has made room for the lock file.
};

struct lock_file {
	descriptor file; // Open while the state is trusted.
	lock_file_state state = lock_file_state::unavailable;
	// Whose it is, while trusted: the directory's owner, or the user's own.
	uid_t owner = 0;
	gid_t group = 0;
};

// True when the lock file whose status is `file` may be trusted by a request
// of effective user `user` in a directory owned by `directory_owner`: a
// regular file with one link, belonging to that owner or to the user, that
// no other user may write.
bool trusted_lock_file(const struct stat &file, uid_t user, uid_t directory_owner);

// Opens the lock file of the directory `dir_fd`, making it when it is not
// there: checked before it is opened and confirmed after, never through a
// link, never anything but a regular file.
lock_file open_lock_file(int dir_fd);

// How an attempt at a byte lock ended.
enum class lock_result {
	locked,      // Held now.
	busy,        // Another holds it (or, for a wait, the time ran out).
	unsupported, // This file system has no such locks: go unguarded.
	failed,      // Any other error: a lock not had (ENOLCK, ENOMEM, ...).
};

// What a failed lock call's `error` means.  Only the errors by which a
// kernel or file system says that it has no such locks count as
// unsupported; a transient one (ENOLCK when a network file system's lock
// service is gone, ENOMEM when a control group's memory runs out) never
// does.
lock_result lock_error_result(int error);

// Takes the lock of type `type` (F_RDLCK or F_WRLCK) on `byte` of the open
// lock file `fd` without waiting.
lock_result try_byte_lock(int fd, short type, off_t byte);

// Waits for the lock on `byte` until it is had, or until the wait alarm
// (common/signals.hpp) rings, which yields busy.  Any other interruption
// repeats the wait.
lock_result wait_byte_lock(int fd, short type, off_t byte);

// True when another open file holds a lock on `byte` of `fd` that a write
// lock would conflict with.  A failed query counts as none held.
bool byte_is_held(int fd, off_t byte);

// Lets go of `byte`.  Yields false when the kernel reported an error, after
// which the lock may still be held: only closing the file releases it then.
bool release_byte_lock(int fd, off_t byte);

// The uptime at which the holder of next_byte took it, kept as the value and
// its complement so that a reader never takes a write it saw half done for
// a time.
inline constexpr std::size_t turn_stamp_size = 16;
void encode_turn_stamp(std::uint64_t uptime, unsigned char (&stamp)[turn_stamp_size]);
bool decode_turn_stamp(const unsigned char (&stamp)[turn_stamp_size], std::uint64_t &uptime);

// Writes and reads the stamp of the open lock file `fd`.  Reading yields
// false when the stamp cannot be read or was caught half written.
bool write_turn_stamp(int fd, std::uint64_t uptime);
bool read_turn_stamp(int fd, std::uint64_t &uptime);
