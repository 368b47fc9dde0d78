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

// True while `name` in `dir_fd` is still the file open as `fd`.
bool name_holds(int dir_fd, int fd)
{
	struct stat named {};
	struct stat held {};
	return ::fstatat(dir_fd, sweep_turn_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
	       ::fstat(fd, &held) == 0 && same_file(named, held);
}

// Opens or creates the hidden file.  Something other than a regular file
// under its name is never opened.
int open_turn_file(int dir_fd)
{
	// 1. Check: a name that exists must be a regular file.
	struct stat before {};
	const bool existed = ::fstatat(dir_fd, sweep_turn_name, &before, AT_SYMLINK_NOFOLLOW) == 0;
	if (existed && !S_ISREG(before.st_mode))
		return -1;
	// 2. Open, creating it when missing; never through a link.
	const int fd = open_at(dir_fd, sweep_turn_name,
	                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
	if (fd < 0)
		return -1;
	// 3. Confirm that it is a regular file.
	struct stat opened {};
	if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
		(void)close_fd(fd);
		return -1;
	}
	return fd;
}

// Waits for the running byte, at most turn_wait_bound_seconds.  Yields true
// when it is held.
bool wait_for_running_byte(int fd)
{
	struct sigaction on_alarm {};
	on_alarm.sa_handler = note_turn_wait_expired; // No SA_RESTART: the wait ends.
	struct sigaction saved {};
	if (::sigaction(SIGALRM, &on_alarm, &saved) != 0)
		return false;
	turn_wait_expired = 0;
	(void)::alarm(turn_wait_bound_seconds);
	struct flock running = byte_lock(F_WRLCK, running_byte);
	int result = 0;
	do
		result = ::fcntl(fd, F_OFD_SETLKW, &running);
	while (result != 0 && errno == EINTR && turn_wait_expired == 0);
	(void)::alarm(0);
	(void)::sigaction(SIGALRM, &saved, nullptr);
	return result == 0;
}

} // namespace

sweep_turn take_sweep_turn(int dir_fd)
{
	sweep_turn turn;
	for (unsigned attempt = 0; attempt < open_attempts; ++attempt) {
		// 1. Open the hidden file; without it, sweep alone.
		const int fd = open_turn_file(dir_fd);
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
		if (!name_holds(dir_fd, fd)) {
			(void)close_fd(fd);
			continue;
		}

		// 4. Wait for the running pass to end, then let the next request
		//    queue behind this one.
		if (!wait_for_running_byte(fd)) {
			(void)close_fd(fd);
			return turn;
		}
		struct flock free_next = byte_lock(F_UNLCK, next_byte);
		(void)retry_on_eintr([&] { return ::fcntl(fd, F_OFD_SETLK, &free_next); });
		turn.kind = sweep_turn_kind::run;
		turn.lock_fd = fd;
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
	    next.l_type == F_UNLCK && name_holds(dir_fd, turn.lock_fd))
		(void)::unlinkat(dir_fd, sweep_turn_name, 0);
	// 2. Closing releases the running byte: the next request's pass begins.
	(void)close_fd(turn.lock_fd);
	turn.lock_fd = -1;
	turn.kind = sweep_turn_kind::alone;
}
