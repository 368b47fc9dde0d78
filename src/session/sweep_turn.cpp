#include "session/sweep_turn.hpp"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "session/io.hpp"

namespace {

// The bytes of the hidden file that stand for the turns.
constexpr off_t running_byte = 0;
constexpr off_t next_byte = 1;

// How long a request waits for the running pass to end before it sweeps
// alone: far longer than a pass over 100,000 records takes on a small board,
// short enough that a stuck holder cannot keep requests alive for long.
constexpr unsigned turn_wait_bound_seconds = 20;

// How often a request opens the hidden file again when the one it opened
// was removed by the last one out meanwhile.
constexpr unsigned open_attempts = 3;

volatile std::sig_atomic_t turn_wait_expired = 0;

void note_turn_wait_expired(int)
{
	turn_wait_expired = 1;
}

struct flock byte_lock(short type, off_t byte)
{
	struct flock lock {};
	lock.l_type = type;
	lock.l_whence = SEEK_SET;
	lock.l_start = byte;
	lock.l_len = 1;
	return lock;
}

bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True while the hidden file's name in `dir_fd` still holds `held`.
bool name_holds(int dir_fd, const struct stat &held)
{
	struct stat named {};
	return ::fstatat(dir_fd, sweep_turn_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
	       same_file(named, held);
}

// Opens the hidden file, creating it when missing, and leaves its status in
// `opened`.  Something other than a regular file under its name is never
// opened: a new file is made exclusively, and an existing name is checked
// before it is opened and confirmed after.
int open_turn_file(int dir_fd, struct stat &opened)
{
	constexpr int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
	int fd = open_at(dir_fd, sweep_turn_name, flags | O_CREAT | O_EXCL, 0600);
	if (fd < 0) {
		// 1. Check: the name that exists must be a regular file.
		struct stat before {};
		if (errno != EEXIST ||
		    ::fstatat(dir_fd, sweep_turn_name, &before, AT_SYMLINK_NOFOLLOW) != 0 ||
		    !S_ISREG(before.st_mode))
			return -1;
		// 2. Open it, never through a link.
		fd = open_at(dir_fd, sweep_turn_name, flags);
		if (fd < 0)
			return -1;
		// 3. Confirm below that it is a regular file.
	}
	if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
		(void)close_fd(fd);
		return -1;
	}
	return fd;
}

// Takes the running byte, waiting at most turn_wait_bound_seconds for it.
// Yields true when it is held.
bool take_running_byte(int fd)
{
	// When no pass runs, it is free at once, and no alarm is set.
	struct flock running = byte_lock(F_WRLCK, running_byte);
	if (retry_on_eintr([&] { return ::fcntl(fd, F_OFD_SETLK, &running); }) == 0)
		return true;
	if (errno != EAGAIN && errno != EACCES)
		return false;

	struct sigaction on_alarm {};
	on_alarm.sa_handler = note_turn_wait_expired; // No SA_RESTART: the wait ends.
	struct sigaction saved {};
	if (::sigaction(SIGALRM, &on_alarm, &saved) != 0)
		return false;
	// The alarm must get through even where the web server started the
	// program with SIGALRM blocked.
	sigset_t alarm_only;
	sigemptyset(&alarm_only);
	sigaddset(&alarm_only, SIGALRM);
	sigset_t saved_mask;
	(void)::sigprocmask(SIG_UNBLOCK, &alarm_only, &saved_mask);
	turn_wait_expired = 0;
	(void)::alarm(turn_wait_bound_seconds);
	int result = 0;
	do
		result = ::fcntl(fd, F_OFD_SETLKW, &running);
	while (result != 0 && errno == EINTR && turn_wait_expired == 0);
	(void)::alarm(0);
	(void)::sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
	(void)::sigaction(SIGALRM, &saved, nullptr);
	return result == 0;
}

} // namespace

sweep_turn take_sweep_turn(int dir_fd)
{
	sweep_turn turn;
	for (unsigned attempt = 0; attempt < open_attempts; ++attempt) {
		// 1. Open the hidden file; without it, sweep alone.
		struct stat opened {};
		const int fd = open_turn_file(dir_fd, opened);
		if (fd < 0)
			return turn;

		// 2. Ask to be next, without waiting.  If another request is next
		//    already, its pass begins after this request's response and
		//    serves this request too.
		struct flock next = byte_lock(F_WRLCK, next_byte);
		if (retry_on_eintr([&] { return ::fcntl(fd, F_OFD_SETLK, &next); }) != 0) {
			const bool taken = errno == EAGAIN || errno == EACCES;
			(void)close_fd(fd);
			turn.kind = taken ? sweep_turn_kind::covered : sweep_turn_kind::alone;
			return turn;
		}

		// 3. The last one out may have removed the file since it was
		//    opened; a lock on a removed file is nobody's turn.
		if (!name_holds(dir_fd, opened)) {
			(void)close_fd(fd);
			continue;
		}

		// 4. Wait for the running pass to end, then let the next request
		//    queue behind this one.
		if (!take_running_byte(fd)) {
			(void)close_fd(fd);
			return turn;
		}
		struct flock free_next = byte_lock(F_UNLCK, next_byte);
		(void)retry_on_eintr([&] { return ::fcntl(fd, F_OFD_SETLK, &free_next); });
		turn.kind = sweep_turn_kind::run;
		turn.lock_fd = fd;
		turn.lock_file = opened;
		return turn;
	}
	return turn;
}

void end_sweep_turn(int dir_fd, sweep_turn &turn)
{
	if (turn.kind != sweep_turn_kind::run)
		return;
	// 1. Nobody waits for the next turn: the file goes, if the name still
	//    holds it.  A request that opened it meanwhile finds it gone (step 3
	//    of take_sweep_turn()) and makes a new one.
	struct flock next = byte_lock(F_WRLCK, next_byte);
	if (retry_on_eintr([&] { return ::fcntl(turn.lock_fd, F_OFD_GETLK, &next); }) == 0 &&
	    next.l_type == F_UNLCK && name_holds(dir_fd, turn.lock_file))
		(void)::unlinkat(dir_fd, sweep_turn_name, 0);
	// 2. Closing releases the running byte: the next request's pass begins.
	(void)close_fd(turn.lock_fd);
	turn.lock_fd = -1;
	turn.kind = sweep_turn_kind::alone;
}
