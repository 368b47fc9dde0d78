// The directory lock: directory_byte of the lock file, which writers hold
// shared around their rename and a sweep holds exclusively around its check
// and delete, and the one bound on how long a request waits for it.
#pragma once

#include "session/lock_file.hpp"

// All the waits of one request for the directory lock draw on one budget of
// this many nanoseconds: a process that holds the lock and is stopped holds
// every request up for no longer.
inline constexpr long lock_wait_budget_ns = 1'000'000'000;

// A request that finds the lock held tries again after first_lock_pause_ns,
// and after twice as long each time, up to longest_lock_pause_ns.
inline constexpr long first_lock_pause_ns = 20'000;
inline constexpr long longest_lock_pause_ns = 10'000'000;

// How an attempt at the directory lock ended.
enum class directory_lock {
	held,      // Held; let go of it with unlock_directory().
	unguarded, // Nobody can be coordinated with (the lock file is untrusted,
	           // or the file system has no locks), or nobody needs to be
	           // (no room for the lock file, so no writer can rename): go
	           // on without it, as every request in this directory does.
	not_had,   // Held by another for longer than the budget, or a lock error:
	           // what needed it must not be done.
};

// Takes the directory lock of `lock`, shared or exclusively, waiting at most
// for what is left of the budget.  Once the budget is spent, an attempt
// yields not_had at once unless the lock is free.
directory_lock lock_directory(lock_file &lock, bool exclusive);

// Lets go of the directory lock.  Should the kernel fail to, the lock file is
// closed, which releases every lock of this request on it, and its state
// becomes unavailable; yields false then.
bool unlock_directory(lock_file &lock);
