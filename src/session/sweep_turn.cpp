#include "session/sweep_turn.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/signals.hpp"
#include "common/system_calls.hpp"
#include "session/clock.hpp"

namespace {

// The hidden file whose locks are the turns.
constexpr char sweep_turn_name[] = ".sweep.lock";

// The bytes of the hidden file that stand for the turns.
constexpr off_t running_byte = 0;
constexpr off_t next_byte = 1;

// How long a request waits for the running pass to end before it sweeps
// alone: far longer than a pass over 100,000 records takes on a small board,
// short enough that a stuck holder cannot keep requests alive for long.
constexpr unsigned turn_wait_bound_seconds = 20;

// A request that holds the next turn lets go of it within
// turn_wait_bound_seconds, so one that has held it for longer than this is
// stopped (SIGSTOP, a debugger, a frozen control group), and the requests
// after it sweep on their own instead of leaving their sweep to it.  When it
// took the turn is the modification time of the file it took it on: every
// request touches the file while nobody holds the next turn, just before it
// takes it, and a file just made is new.  A file of another user that nobody
// has taken a turn on for as long is left over, and goes.
constexpr std::int64_t trusted_wait_seconds = turn_wait_bound_seconds + 10;

// How often a request opens the hidden file again when the one it found was
// removed meanwhile: by the last one out, or by this request because it was
// another user's.
constexpr unsigned open_attempts = 3;

struct flock byte_lock(short type, off_t byte, off_t bytes = 1)
{
	struct flock lock {};
	lock.l_type = type;
	lock.l_whence = SEEK_SET;
	lock.l_start = byte;
	lock.l_len = bytes;
	return lock;
}

// Takes or releases the lock of `bytes` bytes from `byte` on, without
// waiting.  Yields true when it was done; otherwise errno tells why.
bool set_byte_lock(int fd, short type, off_t byte, off_t bytes = 1)
{
	struct flock lock = byte_lock(type, byte, bytes);
	return retry_on_eintr([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); }) == 0;
}

// True while the hidden file's name in `dir_fd` still holds `held`.
bool name_holds(int dir_fd, const struct stat &held)
{
	struct stat named {};
	return ::fstatat(dir_fd, sweep_turn_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
	       same_file(named, held);
}

// Removes the hidden file if its name still holds `held`.
void remove_turn_file(int dir_fd, const struct stat &held)
{
	if (name_holds(dir_fd, held))
		(void)::unlinkat(dir_fd, sweep_turn_name, 0);
}

// Removes the hidden file when its name holds a regular file of another user
// that nobody has taken a turn on for longer than a waiter waits: one that
// root's request, run by hand and interrupted, left behind.  A younger one
// may be a running pass's, and this user's own files are never removed here.
// Yields true when it was removed.
bool remove_foreign_turn_file(int dir_fd)
{
	struct stat named {};
	return ::fstatat(dir_fd, sweep_turn_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
	       S_ISREG(named.st_mode) && named.st_uid != ::geteuid() &&
	       is_older_than(named.st_mtim.tv_sec, wall_clock_seconds(), trusted_wait_seconds) &&
	       ::unlinkat(dir_fd, sweep_turn_name, 0) == 0;
}

// The hidden file as a request opened it.
struct turn_file {
	int fd = -1;           // -1 when there is no file to take turns on.
	bool created = false;  // This request made it.
	bool again = false;    // The name changed meanwhile: open again.
	struct stat status {}; // What fd is open on.
};

// Opens the hidden file, creating it when missing.  Something other than a
// regular file under its name is never opened: a new file is made
// exclusively, and an existing name is checked before it is opened and
// confirmed after.  The last one out may remove the file at any moment, and
// a file this user may not open is another user's, which goes: either way
// the request opens again.
turn_file open_turn_file(int dir_fd)
{
	constexpr int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
	turn_file file;
	file.fd = open_at(dir_fd, sweep_turn_name, flags | O_CREAT | O_EXCL, 0600);
	file.created = file.fd >= 0;
	if (file.created) {
		if (::fstat(file.fd, &file.status) != 0) {
			(void)close_fd(file.fd);
			file.fd = -1;
		}
		return file;
	}
	if (errno != EEXIST)
		return file;
	// An existing name is opened only if it holds a regular file, never
	// through a link.  Gone, or replaced between the check and the open: the
	// last one out removed it.  Not this user's to open: another user's,
	// which goes.
	file.fd = open_regular_at(dir_fd, sweep_turn_name, flags, AT_SYMLINK_NOFOLLOW, file.status);
	if (file.fd < 0)
		file.again = errno == ENOENT || errno == ESTALE ||
		             (errno == EACCES && remove_foreign_turn_file(dir_fd));
	return file;
}

// True when nobody holds the next turn on `fd`.
bool next_is_free(int fd)
{
	struct flock next = byte_lock(F_WRLCK, next_byte);
	return retry_on_eintr([&] { return ::fcntl(fd, F_OFD_GETLK, &next); }) == 0 &&
	       next.l_type == F_UNLCK;
}

// True when the request that holds the next turn on `fd` may be left to
// sweep: it took the turn (the file was touched just before) no longer ago
// than a healthy waiter holds it.
bool next_holder_is_waiting(int fd)
{
	struct stat status {};
	return ::fstat(fd, &status) != 0 ||
	       !is_older_than(status.st_mtim.tv_sec, wall_clock_seconds(), trusted_wait_seconds);
}

// Takes the running byte, waiting at most turn_wait_bound_seconds for it.
// Yields true when it is held.
bool take_running_byte(int fd)
{
	// When no pass runs, it is free at once, and no alarm is set.
	if (set_byte_lock(fd, F_WRLCK, running_byte))
		return true;
	if (errno != EAGAIN && errno != EACCES)
		return false;

	wait_alarm alarm;
	if (!start_wait_alarm(turn_wait_bound_seconds, alarm))
		return false;
	struct flock running = byte_lock(F_WRLCK, running_byte);
	int result = 0;
	do
		result = ::fcntl(fd, F_OFD_SETLKW, &running);
	while (result != 0 && errno == EINTR && !wait_alarm_rang());
	stop_wait_alarm(alarm);
	return result == 0;
}

// Asks to be next on the opened file, without waiting.  Yields true when this
// request is next.  If another request is next already, its pass begins
// after this request's response and serves this request too (`turn` then
// says covered), unless it has waited for longer than a waiter can and so
// must be stopped.  Where the locks fail, every request sweeps alone, and a
// file this one made goes again.
bool become_next(int dir_fd, const turn_file &file, sweep_turn &turn)
{
	if (set_byte_lock(file.fd, F_WRLCK, next_byte))
		return true;
	const bool taken = errno == EAGAIN || errno == EACCES;
	if (taken && next_holder_is_waiting(file.fd))
		turn.kind = sweep_turn_kind::covered;
	else if (!taken && file.created)
		remove_turn_file(dir_fd, file.status);
	return false;
}

// Takes the running turn on the opened file, by way of the next one unless
// both are free.  Yields true when this request's pass may run; otherwise
// `turn` says how its sweep goes.
bool take_turn(int dir_fd, const turn_file &file, sweep_turn &turn)
{
	// 1. Say when the next turn is taken, for the requests that find it held:
	//    touch the file just before taking it, and only while nobody holds
	//    it, so that a stopped holder's time is never renewed.  A file just
	//    made says it already.
	if (!file.created && next_is_free(file.fd))
		(void)::futimens(file.fd, nullptr);

	// 2. When no pass runs and nobody waits, one call takes both turns.
	if (set_byte_lock(file.fd, F_WRLCK, running_byte, 2))
		return true;

	// 3. Otherwise become next, or leave the sweep to the one that is, and
	//    wait for the running pass to end; past the bound, sweep alone.
	return become_next(dir_fd, file, turn) && take_running_byte(file.fd);
}

// One attempt at a turn.  Yields false when the file it took a turn on went
// meanwhile, so that the request must go round again; otherwise `turn` says
// how its sweep goes.
bool attempt_turn(int dir_fd, sweep_turn &turn)
{
	// 1. Open the hidden file; without it, sweep alone.
	const turn_file file = open_turn_file(dir_fd);
	if (file.again)
		return false;
	if (file.fd < 0)
		return true;

	// 2. Take the turn.
	if (!take_turn(dir_fd, file, turn)) {
		(void)close_fd(file.fd);
		return true;
	}

	// 3. A lock on a removed file is nobody's turn.  The last one out checks
	//    that nobody is next before it removes the file, and this request
	//    may have opened the file or become next on it in between: a pass
	//    on the removed file would run beside the pass of whoever makes the
	//    next one.  So the name must still hold the file now that the turn
	//    has come; from here on only this request may remove it.
	if (!name_holds(dir_fd, file.status)) {
		(void)close_fd(file.fd);
		return false;
	}

	// 4. Let the next request queue behind this one.
	(void)set_byte_lock(file.fd, F_UNLCK, next_byte);
	turn.kind = sweep_turn_kind::run;
	turn.lock_fd = file.fd;
	turn.lock_file = file.status;
	return true;
}

} // namespace

sweep_turn take_sweep_turn(int dir_fd)
{
	sweep_turn turn;
	for (unsigned attempt = 0; attempt < open_attempts; ++attempt)
		if (attempt_turn(dir_fd, turn))
			break;
	return turn;
}

void end_sweep_turn(int dir_fd, sweep_turn &turn)
{
	if (turn.kind != sweep_turn_kind::run)
		return;
	// 1. Nobody waits for the next turn: the file goes, if the name still
	//    holds it.  A request that opened it meanwhile, or became next on it
	//    just now, finds it gone before its pass and makes a new one.
	if (next_is_free(turn.lock_fd))
		remove_turn_file(dir_fd, turn.lock_file);
	// 2. Closing releases the running byte: the next request's pass begins.
	(void)close_fd(turn.lock_fd);
	turn.lock_fd = -1;
	turn.kind = sweep_turn_kind::alone;
}
