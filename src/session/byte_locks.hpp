// Byte locks on an open file: the primitives the lock file's owner is built
// from, with no policy of their own.  Each attempt ends in one of three
// ways: the lock is had, another holds it, or the call failed (errno says
// why; means_no_locks() tells the errors by which a kernel or file system
// says it has no such locks from every other, which is a lock not had).
//
// The locks are open-file-description locks, which belong to the open file
// and die with it, or, on a kernel that has none (before Linux 3.15, which
// answers their commands with EINVAL), record locks, which every kernel has.
// A request has one thread and never closes a descriptor of a locked file
// while it holds the lock, so a record lock, which belongs to the process,
// serves it alike; the two kinds conflict with each other, and one kernel
// gives every request the same kind.  The process's first lock call alone
// decides which kind it takes.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

enum class lock_result {
	locked, // Had.
	busy,   // Another holds it (or, for a wait, the time ran out).
	failed, // The call failed; errno says why.
};

// A run of bytes: `length` bytes from `start`.  A length of 0 runs to the
// end of all offsets.
struct byte_range {
	off_t start = 0;
	off_t length = 1;
};

// Takes the lock of type `type` (F_RDLCK or F_WRLCK) on `range` of the open
// file `fd` without waiting.
lock_result try_lock(int fd, short type, byte_range range);

// Takes the lock, trying again after first_lock_pause_ns and after twice as
// long each time, up to longest_lock_pause_ns, for as long as `budget_ns`
// lasts; the time paused is taken from it.  Once it is spent, an attempt
// yields busy at once unless the lock is free.
lock_result lock_within_budget(int fd, short type, byte_range range, long &budget_ns);

// Waits for the lock for at most `seconds` (by the wait alarm of
// common/signals.hpp, whatever else interrupts the wait): busy once it ran
// out, failed where the alarm could not be set.
lock_result wait_for_lock(int fd, short type, byte_range range, unsigned seconds);

// Lets go of `range`.  Yields false when the kernel reported an error, after
// which a lock may still be held: only closing the file lets go of it then.
bool unlock(int fd, byte_range range);

// True when another open file holds a lock on one of the bytes of `range`
// that a write lock would conflict with.  A failed query counts as none.
bool held_by_another(int fd, byte_range range);

// True only for the errors by which a kernel or file system says that it
// has no such locks (EINVAL, where the kernel has neither kind for the
// file, EOPNOTSUPP, ENOSYS).  A transient error (ENOLCK when a network file
// system's lock service is gone, ENOMEM when a control group's memory runs
// out) never means that: it is a lock not had.
bool means_no_locks(int error);

// True unless the kernel or file system of `fd` says that it has no such
// locks: a query that takes no lock.
bool has_locks(int fd);

// A request that finds a lock held tries again after first_lock_pause_ns,
// and after twice as long each time, up to longest_lock_pause_ns.
inline constexpr long first_lock_pause_ns = 20'000;
inline constexpr long longest_lock_pause_ns = 10'000'000;
