// The lock file of a record directory: the one unit that decides whether,
// and through which file, a request coordinates with the others in that
// directory.  Its verbs (open_lock_file(), lock_directory(),
// unlock_directory(), take_sweep_turn(), lower_bound(), after_a_delete(),
// after_the_pass()) are the only code that reads or changes the state below;
// the rest of the program acts on their answers.  The rule, and why it, the
// turns and the bound are sound: docs/design.md, "Coordination", "Sweeps take
// turns" and "Sweeps that give way under load".
//
// The file is one hidden regular file that stays: made once, exclusively,
// by the first request that needs it, and never removed or replaced by the
// program.  Its bytes stand for open-file-description locks (record locks on
// a kernel without those), which die with their holder:
//
//   directory_byte        writers, shared, around their rename; a sweep,
//                         exclusively, around its check and delete
//   running_byte          the request whose pass over the directory runs
//   next_byte             the one request that waits to run the next pass
//   bound_byte            a writer, exclusively, while it lowers the bound
//   user_byte + UID       the waiter's user: held by the holder of next_byte
//   stamp_byte + UPTIME   the waiter's stamp: held by the holder of
//                         next_byte, at the uptime it took that turn
//
// Its content is the sweep's bound (lock_file_content below).  Every writer
// lowers it wherever the content is the program's own, but a pass stores it
// and a request skips by it only in a file that was of the content's size
// and had no other name when that request opened it: a file changed between
// two requests' opens must not leave one skipping by a bound the other no
// longer lowers.  Any other file is used for its locks alone, and its
// requests never skip a pass.
//
// A request coordinates through the file under lock_file_name when
// judge_lock_file() finds it usable and it opens.  Only where the kernel or
// file system has no locks at all are requests "unguarded": writers rename
// without the directory lock and sweeps delete by moving names aside.  Any
// other request that cannot hold the lock changes nothing that needs it: its
// writer fails and its sweep deletes nothing.
//
// States, and what each verb yields in each (and the state it leaves,
// where that changes; a verb not named in a state leaves it as it is):
//
//   usable     lock_directory()    held; not_had (held by another past the budget,
//                                  a lock error); unguarded, and the state with it,
//                                  where the file system has no such locks
//              unlock_directory()  true; false, and unusable, when the kernel will
//                                  not let go (the file is closed, which does)
//              take_sweep_turn()   skip (the bound says nothing can be due, before
//                                  the turn or once it came, or a fresh waiter
//                                  covers this request); run
//                                  (holding running_byte, or without it where
//                                  the turns' locks fail or the wait ran out);
//                                  run, and unguarded, where there are no locks
//              lower_bound()       true once the bound is no later than asked
//                                  (or the file keeps no bound); false where
//                                  the bound's lock was not had, or the
//                                  content could not be read or written
//              after_the_pass()    the bound stored, where the pass ran holding
//                                  running_byte and judged every entry
//   unguarded  lock_directory()    unguarded
//              take_sweep_turn()   run
//              lower_bound()       true: nobody skips a pass here
//   no_room    lock_directory()    not_had for a writer, unguarded for a sweep
//              take_sweep_turn()   run
//              after_a_delete()    the file opened or made again: usable, no_room
//                                  or unusable
//   unusable   lock_directory()    not_had
//              take_sweep_turn()   skip
//
// open_lock_file() yields usable (the file was there and usable, or has been
// made), no_room (it is not there and the directory is too full to make
// it: no writer can make a temporary either, so only sweeps act, by moving
// names aside, until one of their deletes makes room), or unusable
// (someone else's, not a regular file, open to others, or it could not be
// opened or made, whatever the error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

#include "common/descriptor.hpp"

// The lock file's name in the record directory: the program's own, so that
// no other program's file is taken for it where records lie in a shared
// directory.  Hidden names are never records, and no temporary is named so.
inline constexpr char lock_file_name[] = ".session-register.lock";

inline constexpr off_t directory_byte = 0;
inline constexpr off_t running_byte = 1;
inline constexpr off_t next_byte = 2;
inline constexpr off_t bound_byte = 3;
inline constexpr off_t user_byte = 4;
inline constexpr off_t stamp_byte = user_byte + (off_t{1} << 32); // Past every user.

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

// All the waits of one request for the directory lock draw on one budget of
// this many nanoseconds: a process that holds the lock and is stopped holds
// every request up for no longer.
inline constexpr long lock_wait_budget_ns = 1'000'000'000;

// A request that finds the directory lock held tries again after
// first_lock_pause_ns, and after twice as long each time, up to
// longest_lock_pause_ns.
inline constexpr long first_lock_pause_ns = 20'000;
inline constexpr long longest_lock_pause_ns = 10'000'000;

// How long after a full pass began a request may still skip its pass: a
// file the program did not write (planted, copied, edited in place), which
// no writer's bound accounts for, is judged by the first pass that begins
// this long after its VALIDTO passed or it appeared.
inline constexpr std::uint64_t full_pass_interval_ns = 1'000'000'000;

// The content of a lock file the program made: its mark, and three values,
// each kept with its complement so that a write seen half done is never
// taken for a value:
//
//   due      no record or temporary the program wrote is due (removed by a
//            pass whose uptime is later) before this uptime, in seconds
//   pending  the earliest due time written since the last full pass ended,
//            which that pass's successor folds into `due`
//   passed   the uptime, in nanoseconds, at which the last full pass began
//
// Writers lower `due` and `pending` (lower_bound()), holding the directory
// lock shared and bound_byte exclusively; a full pass that held the running
// turn sets all three at its end, holding the directory lock exclusively
// (after_the_pass()).  Why this keeps every record's promise:
// docs/design.md, "Sweeps that give way under load".
inline constexpr char lock_file_mark[] = "session-register";
inline constexpr std::size_t lock_file_mark_size = sizeof lock_file_mark - 1;
inline constexpr std::size_t lock_file_value_size = 16;
inline constexpr off_t due_at = lock_file_mark_size;
inline constexpr off_t pending_at = due_at + lock_file_value_size;
inline constexpr off_t passed_at = pending_at + lock_file_value_size;
inline constexpr std::size_t lock_file_size = passed_at + lock_file_value_size;

struct lock_file_content {
	std::uint64_t due = 0;
	std::uint64_t pending = UINT64_MAX;
	std::uint64_t passed = 0;
};

// Writes `content` as the file holds it, and reads it back from `bytes` (the
// file's whole content): false when it is not a content of the program's
// own, or a value was caught half written.
void encode_content(const lock_file_content &content, unsigned char (&bytes)[lock_file_size]);
bool decode_content(const unsigned char *bytes, std::size_t length, lock_file_content &content);

// True when a request whose sweep would begin at uptime `now_ns` may skip
// its pass: nothing the program wrote is due by then, and a full pass began
// less than full_pass_interval_ns ago (one that began later than now, in an
// earlier boot, is none).
bool may_skip_pass(const lock_file_content &content, std::uint64_t now_ns);

// What the rule finds of the file under the lock file's name.
enum class lock_file_verdict {
	usable,
	not_a_regular_file, // A link, a FIFO, a directory, ...
	open_to_others,     // Users outside its owner and group may open it,
	                    // and so hold its locks.
	someone_elses,      // In a directory with the sticky bit, owned by a user
	                    // who could replace it and is neither root, the
	                    // directory's owner nor this request's user.
};

// The rule, over the status `file` of what stands under the lock file's name,
// for a request of effective user `user` in the directory of status
// `directory` (docs/design.md, "The rule", says why).  A file of the user's
// own is judged without the directory, which is then not read.
lock_file_verdict judge_lock_file(const struct stat &file, uid_t user,
                                  const struct stat &directory);

// The mode a new lock file is made with in a directory of mode
// `directory_mode`: read and write for its owner, and for the directory's
// group where that group may write the directory, so that every user who
// may write records there can coordinate through it; nothing for others.
mode_t lock_file_mode(mode_t directory_mode);

// True only for the errors by which a kernel or file system says that it
// has no such locks (EINVAL, where the kernel has neither open-file-
// description locks nor record locks for the file, EOPNOTSUPP, ENOSYS).  A
// transient error (ENOLCK when a network file system's lock service is gone,
// ENOMEM when a control group's memory runs out) never means that: it is a
// lock not had.
bool means_no_locks(int error);

// True unless the kernel or file system of `fd`, an open file of the
// directory, says that it has no such locks: a query that takes no lock.
bool has_locks(int fd);

// The range of bytes in which a waiter's stamp is fresh at uptime `now`:
// stamps taken from fresh_wait_seconds ago up to `now`.
struct byte_range {
	off_t start = 0;
	off_t length = 0;
};
byte_range fresh_stamps(std::uint64_t now);

// The byte of the stamp taken at uptime `uptime`, and of the user `user`.
off_t stamp_at(std::uint64_t uptime);
off_t user_at(uid_t user);

// How an attempt at the directory lock ended.
enum class directory_lock {
	held,      // Held; let go of it with unlock_directory().
	unguarded, // No request can hold it: go on without it, as every request
	           // here does (writers rename, sweeps move names aside).
	not_had,   // Not had: what needed it must not be done.
};

// How a request's sweep goes.
enum class sweep_turn {
	run,  // This request's pass runs now.
	skip, // It runs none: a waiter whose pass has not begun serves it, or
	      // it could delete nothing.
};

// The lock file of one request.  Move-only, as its descriptor.
class lock_file {
      public:
	lock_file() = default;

	// Opens the lock file of the record directory `dir_fd`, making it when
	// it is not there: checked before it is opened and confirmed after,
	// never through a link, never anything but a regular file.
	friend lock_file open_lock_file(int dir_fd);

	// Takes the directory lock, shared (a writer) or exclusively (a sweep),
	// waiting at most for what is left of the request's budget; once that is
	// spent, an attempt yields not_had at once unless the lock is free.
	directory_lock lock_directory(bool exclusive);

	// Lets go of the directory lock.  Should the kernel fail to, the file is
	// closed, which releases every lock of this request on it; yields false
	// then, and the request does no more that needs its locks.
	bool unlock_directory();

	// Takes this request's turn at sweeping (docs/design.md, "Sweeps take
	// turns").  Should it be unable to let go of the next turn, it closes
	// the file (which lets go of all its locks) and opens it again for its
	// deletes.
	sweep_turn take_sweep_turn();

	// Called by a writer that holds the directory lock, before its rename:
	// the bound becomes no later than `due`, the earliest time at which
	// what it writes can be due.  Yields false when that could not be made
	// so (the bound's lock not had): the writer must not rename.
	bool lower_bound(std::uint64_t due);

	// Called after each delete by moving aside: in a directory that was too
	// full for the lock file, that delete may have made room for it.
	void after_a_delete();

	// Called at the end of a pass that began at uptime `began_ns`: where it
	// held the running turn and judged every entry (`judged_all`), nothing
	// it kept is due before `due`, and the bound says so.
	void after_the_pass(std::uint64_t due, bool judged_all, std::uint64_t began_ns);

	// Leaves the file to the kernel to close as the process exits, which
	// lets go of its locks and saves the close(2) call.
	void leave_open_at_exit();

      private:
	enum class state { usable, unguarded, no_room, unusable };

	lock_file(descriptor file, state now, int dir_fd, bool bound_kept = false);

	// Waits for `byte` of type `type` for at most what is left of the budget.
	directory_lock lock_within_budget(short type, off_t byte);

	// Reads the content, whole only where it is the program's own.
	enum class content_read { whole, not_the_programs, failed };
	content_read read_content(lock_file_content &content) const;

	// True when the bound lets this request's pass be skipped now.
	bool bound_says_skip() const;

	descriptor file_;
	state state_ = state::unusable;
	int dir_fd_ = -1;
	long wait_left_ns_ = lock_wait_budget_ns;
	bool bound_kept_ = false; // A pass stores the bound here and skips by it.
	bool running_ = false;    // This request's pass holds running_byte.
};

lock_file open_lock_file(int dir_fd);
