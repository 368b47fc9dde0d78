#include "session/byte_locks.hpp"

#include <cerrno>
#include <time.h>

#include "common/signals.hpp"
#include "common/system_calls.hpp"

namespace {

struct flock byte_lock(short type, byte_range range)
{
	struct flock lock {};
	lock.l_type = type;
	lock.l_whence = SEEK_SET;
	lock.l_start = range.start;
	lock.l_len = range.length;
	return lock;
}

struct lock_commands {
	int set;
	int set_and_wait;
	int get;
};
constexpr lock_commands description_locks = {F_OFD_SETLK, F_OFD_SETLKW, F_OFD_GETLK};
constexpr lock_commands record_locks = {F_SETLK, F_SETLKW, F_GETLK};
lock_commands commands = description_locks; // The process's, once it knows.
bool kind_known = false;                    // Its first lock call told which kind the kernel has.

// Makes the lock call `which` of `lock` on `fd`, repeated while interrupted
// unless `waits`.  Where the process's first lock call finds no
// open-file-description locks, it takes record locks from then on, and the
// call is made again so.  A later call never changes the kind: a lock of
// the one kind held already would not be let go of by the other's calls.
int lock_call(int fd, int lock_commands::*which, struct flock &lock, bool waits = false)
{
	const auto call = [&] { return ::fcntl(fd, commands.*which, &lock); };
	int result = waits ? call() : retry_on_eintr(call);
	if (!kind_known) {
		kind_known = true;
		if (result != 0 && errno == EINVAL) {
			commands = record_locks;
			result = waits ? call() : retry_on_eintr(call);
		}
	}
	return result;
}

lock_result failure(int error)
{
	if (error == EAGAIN || error == EACCES)
		return lock_result::busy;
	errno = error;
	return lock_result::failed;
}

} // namespace

lock_result try_lock(int fd, short type, byte_range range)
{
	struct flock lock = byte_lock(type, range);
	if (lock_call(fd, &lock_commands::set, lock) == 0)
		return lock_result::locked;
	return failure(errno);
}

lock_result lock_within_budget(int fd, short type, byte_range range, long &budget_ns)
{
	long pause_ns = first_lock_pause_ns;
	for (;;) {
		const lock_result result = try_lock(fd, type, range);
		if (result != lock_result::busy || budget_ns <= 0)
			return result;
		if (pause_ns > budget_ns)
			pause_ns = budget_ns;
		const timespec pause = {0, pause_ns};
		(void)::nanosleep(&pause, nullptr); // An interrupted pause is only shorter.
		budget_ns -= pause_ns;
		pause_ns =
		    pause_ns * 2 > longest_lock_pause_ns ? longest_lock_pause_ns : pause_ns * 2;
	}
}

lock_result wait_for_lock(int fd, short type, byte_range range, unsigned seconds)
{
	wait_alarm alarm;
	if (!start_wait_alarm(seconds, alarm))
		return lock_result::failed;
	struct flock lock = byte_lock(type, range);
	lock_result result = lock_result::busy;
	for (;;) {
		if (lock_call(fd, &lock_commands::set_and_wait, lock, true) == 0) {
			result = lock_result::locked;
			break;
		}
		if (errno != EINTR) {
			result = failure(errno);
			break;
		}
		if (wait_alarm_rang())
			break;
	}
	const int error = errno;
	stop_wait_alarm(alarm);
	errno = error;
	return result;
}

bool unlock(int fd, byte_range range)
{
	struct flock lock = byte_lock(F_UNLCK, range);
	return lock_call(fd, &lock_commands::set, lock) == 0;
}

bool held_by_another(int fd, byte_range range)
{
	struct flock lock = byte_lock(F_WRLCK, range);
	return lock_call(fd, &lock_commands::get, lock) == 0 && lock.l_type != F_UNLCK;
}

bool means_no_locks(int error)
{
	// ENOTSUP is EOPNOTSUPP on Linux.
	return error == EINVAL || error == EOPNOTSUPP || error == ENOSYS;
}

bool has_locks(int fd)
{
	struct flock lock = byte_lock(F_WRLCK, byte_range{});
	return lock_call(fd, &lock_commands::get, lock) == 0 || !means_no_locks(errno);
}
