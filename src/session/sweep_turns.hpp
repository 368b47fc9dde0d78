// The sweeps' turns: at most one pass over a directory runs (the holder of
// running_byte) and at most one more request waits to run the next (the
// holder of next_byte, with its user's byte and its stamp).  A request that
// finds both held, and the waiter of its own user and fresh, leaves its
// sweep to it: the waiter's pass begins after this response, so it judges
// every record that had expired by then.  Why this is sound:
// docs/design.md, "Sweeps take turns".  This unit takes the turns' locks
// only; whether a pass is needed at all (the bound) is the lock file
// owner's (session/lock_file.hpp).
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "session/byte_locks.hpp"

// How long a request waits for the running pass to end before it sweeps
// without the turn: far longer than a pass over 100,000 records takes on a
// small board, short enough that a stuck holder cannot keep requests alive
// for long.
inline constexpr unsigned turn_wait_seconds = 20;

// How long the holder of the next turn counts as waiting, from the moment it
// took the turn: the wait, and as long again as a loaded board may take to
// get the waiter going.  A waiter whose stamp is older is stopped (SIGSTOP,
// a debugger, a frozen control group), and nobody leaves a sweep to it.
inline constexpr unsigned fresh_wait_seconds = turn_wait_seconds + 10;

// The range of bytes in which a waiter's stamp is fresh at uptime `now`:
// stamps taken from fresh_wait_seconds ago up to `now`.
byte_range fresh_stamps(std::uint64_t now);

// How a request's attempt at the turns ended.
enum class turn_outcome {
	running,      // It holds running_byte: its pass runs now.
	covered,      // A fresh waiter of its user, whose pass has not begun, serves it.
	without_turn, // Its pass runs beside any other: a turn's lock failed, or the
	              // wait for the running pass ran out.
	no_locks,     // The file system has no locks at all.
};

struct turn_taken {
	turn_outcome outcome = turn_outcome::without_turn;
	bool waited = false;        // It waited for a running pass, which may have
	                            // left nothing due by the time it came.
	bool let_go_failed = false; // The kernel did not let go of the next turn:
	                            // the file must be closed, which ends every
	                            // lock of this request on it, the running turn
	                            // included (so the outcome is without_turn).
};

// Takes the turns of the request of user `user` on the open lock file `fd`,
// waiting at most `wait_seconds` for a running pass.  The steps, in order:
//
//   1. running_byte free: held, unless a fresh waiter of this user is there
//      (the pass that ended has just woken it, and this request came
//      first), then let go and covered;
//   2. running_byte held: next_byte, then this user's byte, then the stamp
//      at this uptime; or, with next_byte held and a fresh waiter of this
//      user, covered;
//   3. the wait for running_byte;
//   4. next_byte, the user's byte and the stamp let go in one call, before
//      this request's pass reads its clock: whoever found them held would
//      leave its sweep to a pass that began before its response.
turn_taken take_turns(int fd, uid_t user, unsigned wait_seconds);

// True when a request of user `user` waits to run the next pass and took
// that turn no longer ago than fresh_wait_seconds before uptime `now`.
bool fresh_waiter(int fd, uid_t user, std::uint64_t now);
