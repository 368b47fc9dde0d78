// The owner of a request's lock file: the one unit that reads or changes
// what the request knows of the file and holds on it.  Its verbs are named
// for what the callers intend, and its promises are its own: the bound is
// lowered only under the directory lock, stored only by a full pass with the
// running turn, and a request that cannot coordinate is refused whatever
// needs it.  The mechanisms it is built from, each with its own contract:
//
//   session/lock_file_open.hpp     the rule, the making, what was found
//   session/lock_file_bytes.hpp    which lock stands for what (the byte chart)
//   session/lock_file_content.hpp  the bound and the protocol's version
//   session/sweep_turns.hpp        the running pass and the waiter
//   session/byte_locks.hpp         the lock calls
//
// The protocol they keep together is modelled and checked in tests/model/
// (docs/design.md, "The protocol, checked"), whose steps are named after
// these verbs and their system calls.
//
// States, and what each verb yields in each; the state it leaves, where it
// changes, after the arrow.  Every verb but end_rename() and end_delete()
// is entered idle; those two are entered after their permit was granted
// (guarded or unguarded), and leave the request idle.  take_sweep_turn() is
// called once, end_pass() once after it.
//
//   usable     permit_rename(due)  guarded: the directory lock held shared
//                                  (and the previous release's, where that
//                                  release runs beside and its file is
//                                  one: previous_standing), the bound no
//                                  later than `due`;
//                                  refused: a lock not had within the budget
//                                  or failed, the bound not lowered, the
//                                  previous release's file not opened;
//                                  unguarded -> unguarded: no locks at all;
//                                  refused -> unusable: an unlock failed
//                                  while lowering, or while letting go of
//                                  the directory lock on the way out (the
//                                  file is closed)
//              permit_delete()     guarded: the directory lock held
//                                  exclusively (and the previous release's,
//                                  where its file is there); unguarded:
//                                  held so, and some request of the
//                                  previous release may hold no lock (its
//                                  file, as found at the open or by a look
//                                  at this delete, is untrusted); refused:
//                                  a lock not had, or the previous
//                                  release's file not opened; unguarded ->
//                                  unguarded: no locks
//              end_rename(),       the locks let go; -> unusable where the
//              end_delete()        kernel would not (the file is closed);
//                                  where it would not let go of 1.3.0's
//                                  lock, that file is closed, and every
//                                  later permit that needs it is refused
//              take_sweep_turn()   skip: the bound says nothing can be due,
//                                  before the turn or once it came, or a
//                                  fresh waiter covers this request;
//                                  run: holding running_byte, or without it
//                                  (a turn's lock failed, the wait ran out);
//                                  run -> unguarded: no locks at all;
//                                  skip or run -> any state: the next turn
//                                  not let go, the file is opened again
//              end_pass(...)       the bound stored, where the pass ran
//                                  holding running_byte, judged every entry,
//                                  the file keeps the bound (or, of 1.4.0's
//                                  content's size, is given this
//                                  protocol's) and no lock file of 1.3.0
//                                  was found beside; -> unusable where the
//                                  unlock after it failed
//   unguarded  permit_rename()     unguarded
//              permit_delete()     unguarded
//              take_sweep_turn()   run
//   no_room    permit_rename()     refused
//              permit_delete()     unguarded
//              end_delete(true)    the file opened or made again: -> usable,
//                                  no_room or unusable
//              take_sweep_turn()   run
//   unusable   permit_rename()     refused
//              permit_delete()     refused
//              take_sweep_turn()   skip
//   otherwise  end_pass() and the end verbs change nothing.
#pragma once

#include <cstdint>

#include "common/descriptor.hpp"
#include "session/lock_file_bytes.hpp"
#include "session/lock_file_content.hpp"
#include "session/lock_file_open.hpp"
#include "session/sweep_turns.hpp"

// All the waits of one request for the directory lock and the bound's lock
// draw on one budget of this many nanoseconds: a process that holds a lock
// and is stopped holds every request up for no longer.
inline constexpr long lock_wait_budget_ns = 1'000'000'000;

// What a writer or a sweep may do.
enum class permit {
	guarded,   // Under the locks: rename; or check and unlink.  End it.
	unguarded, // Without locks that exclude every other request: rename; or
	           // delete by moving the name aside.  End it.
	refused,   // What needed it must not be done.
};

// How a request's sweep goes.
enum class sweep_turn {
	run,  // This request's pass runs now.
	skip, // It runs none: nothing can be due, a waiter whose pass has not
	      // begun serves it, or it could delete nothing.
};

class lock_file {
      public:
	enum class state { usable, unguarded, no_room, unusable };

	lock_file() = default;

	// The owner of what a request found, `opened`, of the lock file of the
	// record directory `dir_fd`, starting in `start` (the state that what
	// was found stands for: open_request_lock_file() below).
	lock_file(state start, opened_lock_file opened, int dir_fd);

	// A writer whose record or temporary can be due at uptime `due_seconds`
	// asks to rename it into place, and ends the rename once it is done.
	permit permit_rename(std::uint64_t due_seconds);
	void end_rename();

	// A sweep asks to check and delete a record, and ends the delete;
	// `removed` says whether something was removed.
	permit permit_delete();
	void end_delete(bool removed);

	// Takes this request's turn at sweeping.
	sweep_turn take_sweep_turn();

	// Ends the pass that began at uptime `began_ns`: where it held the
	// running turn and judged every entry (`judged_all`), nothing it kept
	// is due before `due_seconds`, and the bound says so.
	void end_pass(std::uint64_t due_seconds, bool judged_all, std::uint64_t began_ns);

	// Leaves the file to the kernel to close as the process exits, which
	// lets go of its locks and saves the close(2) call.
	void leave_open_at_exit();

	// The state, for tests and for the chart's checks.
	state current() const
	{
		return state_;
	}

      private:
	enum class phase { idle, renaming, deleting };

	// Opens the file again, keeping what is left of the budget.
	void reopen();

	// The directory lock of type `type`, within the budget: guarded,
	// unguarded (and the state with it) or refused.
	permit lock_directory(short type);

	// Lets go of `range`; closes the file, and is unusable, where the
	// kernel would not.
	void let_go(byte_range range);

	// Lowers the bound to `due_seconds`, under the bound's lock.
	bool lower_sweep_bound(std::uint64_t due_seconds);

	// Reads the content.
	enum class content_read { kept, lowered_only, not_the_programs, failed };
	content_read read_content(sweep_bound &bound) const;

	// True when the bound lets this request's pass be skipped now.
	bool bound_says_skip() const;

	// The previous release's lock file, opened and judged once, where one
	// was found; and letting go of its directory lock.
	previous_standing previous_now();

	// Holds the previous release's directory lock, of type `type`, where a
	// request of that release may coordinate through its file.  Yields
	// false where it is needed and not had (the file not opened, the lock
	// not had within the budget), having let go of the directory lock.
	bool hold_previous(short type);
	void let_go_of_previous();

	descriptor file_;
	previous_lock_file previous_;
	bool previous_judged_ = false;
	bool previous_held_ = false; // Its directory lock.
	state state_ = state::unusable;
	phase phase_ = phase::idle;
	int dir_fd_ = -1;
	long wait_left_ns_ = lock_wait_budget_ns;
	bool bound_kept_ = false;       // A pass stores the bound here and skips by it.
	bool earlier_protocol_ = false; // A full pass may give it this protocol's content.
	bool previous_beside_ = false;  // The previous release's lock file was found.
	bool running_ = false;          // This request's pass holds running_byte.
	bool turn_taken_ = false;
};

// Opens (or makes) the lock file of the record directory `dir_fd`: usable,
// no_room or unusable as open_lock_file() found it.
lock_file open_request_lock_file(int dir_fd);
