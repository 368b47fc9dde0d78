// The advisory lock on a session directory that writers hold shared around
// their rename and the sweep holds exclusively around a delete, and the one
// bound on how long a request waits for it.
#pragma once

// How an attempt to lock the record directory ended.
enum class lock_outcome {
	locked,      // Held; release it with unlock_directory().
	timed_out,   // Another process held it for longer than the bound.
	unsupported, // The file system or descriptor cannot be locked at all.
};

// Takes an advisory flock() on the record directory `dir_fd`, shared
// (LOCK_SH) or exclusive (LOCK_EX).  The lock is held only around a rename
// or a delete, so a long wait means that some other process holds it for
// longer than it should (stopped, or held up on a loaded board).  All the
// waits of one process draw on one budget of about a second: once it is
// spent, every later attempt yields timed_out at once unless the lock is
// free, so a request waits about a second in all, however many records it
// touches.  What the caller does without the lock is its own decision.
lock_outcome lock_directory(int dir_fd, int operation);

void unlock_directory(int dir_fd);
