// Taking turns at sweeping a session directory, so that concurrent requests
// do not all read every record at once.
//
// A pass that begins after a request's response serves that request as well
// as its own.  So at most one pass runs per directory and at most one more
// request waits to run the next: a request that finds one already waiting
// leaves its sweep to that one, whose pass has not begun yet.  The turns are
// two one-byte open-file-description locks on a hidden file in the
// directory: byte 0 is held by the request whose pass runs, byte 1 by the
// one that waits to run next.  The file exists only while some request
// sweeps or waits; the last one out removes it, and one left by a killed
// process is taken over by the next request.  A pass runs only on the file
// that the name holds once its turn has come, so a request that queued on a
// file the last one out removed goes round again.  The locks die with their
// holder, so a killed sweeper never stops the sweeping, and every wait is
// bounded: a request waits for a running pass at most 20 seconds, and a
// request that has held the next turn for longer than a waiter can (one
// stopped by SIGSTOP, say) no longer stands for the requests after it.  A
// file of another user that cannot be opened is replaced; where the locks
// fail, every request sweeps alone and leaves no file behind.
#pragma once

#include <sys/stat.h>

// How a request's sweep goes.
enum class sweep_turn_kind {
	run,     // This request's pass runs now; end_sweep_turn() afterwards.
	covered, // A pass that has not begun yet will serve this request.
	alone,   // No turns could be arranged: sweep without them.
};

struct sweep_turn {
	sweep_turn_kind kind = sweep_turn_kind::alone;
	int lock_fd = -1;         // Open while kind is run.
	struct stat lock_file {}; // What lock_fd is open on.
};

// Takes this request's turn in directory `dir_fd`: waits for the running
// pass to end, unless another request already waits for it.  The wait is
// bounded; when it runs out, or when the hidden file or its locks cannot be
// had, the request sweeps alone, as if there were no turns.
sweep_turn take_sweep_turn(int dir_fd);

// Ends a pass that take_sweep_turn() let run: removes the hidden file when
// nobody waits for a turn, then lets the next request run.
void end_sweep_turn(int dir_fd, sweep_turn &turn);
