// Taking turns at sweeping a record directory, so that concurrent requests
// do not all read every record at once.
//
// A pass that begins after a request's response judges every record that
// had expired by then, so it serves that request as well as its own.  So at
// most one pass runs per directory (the holder of running_byte of the lock
// file) and at most one more request waits to run the next (the holder of
// next_byte): a request that finds both held leaves its sweep to the one that
// waits, whose pass has not begun yet, and exits.  The locks die with their
// holder, so a killed sweeper never stops the sweeping, and every wait is
// bounded:
//
//   - a request waits for the running pass at most turn_wait_seconds, then
//     sweeps alone;
//   - so the holder of next_byte, which wrote into the lock file the uptime
//     at which it took it, lets go of it within turn_wait_seconds, and one
//     that has held it for longer than trusted_wait_seconds is stopped
//     (SIGSTOP, a debugger, a frozen control group): nobody leaves a sweep
//     to it any more, and a request that finds it there waits for the
//     running pass itself.  Only the holder writes that time, so nobody
//     else can renew its trust.
//
// Where the lock file cannot be trusted or its locks fail, the request
// sweeps alone, beside any pass that runs: an extra pass costs time, never
// a record.
#pragma once

#include "session/lock_file.hpp"

// How long a request waits for the running pass to end before it sweeps
// alone: far longer than a pass over 100,000 records takes on a small board,
// short enough that a stuck holder cannot keep requests alive for long.
inline constexpr unsigned turn_wait_seconds = 20;

// How long the holder of the next turn is trusted to be waiting, from the
// moment it took the turn: the wait, and as long again as a loaded board
// may take to get the waiter going.
inline constexpr unsigned trusted_wait_seconds = turn_wait_seconds + 10;

// How a request's sweep goes.
enum class sweep_turn {
	run,     // This request's pass runs now, holding running_byte.
	covered, // A pass that has not begun yet will serve this request.
	alone,   // No turn could be had: sweep without one.
};

// Takes this request's turn on the lock file `lock` of directory `dir_fd`.
// Should the request be unable to let go of the next turn, it closes the lock
// file (which ends all its locks) and opens it again, for its deletes alone.
sweep_turn take_sweep_turn(int dir_fd, lock_file &lock);

// True when the holder of the next turn may be left to sweep, at uptime
// `now`, given the stamp it wrote when it took the turn (`stamped` false when
// none could be read whole): it took the turn no longer ago than a waiter
// waits.
bool waiter_is_trusted(bool stamped, std::uint64_t stamp, std::uint64_t now);
