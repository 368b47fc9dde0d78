#include "session/io.hpp"

#include <fcntl.h>
#include <initializer_list>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

namespace {

// The bounded wait for the directory lock: first retry after 20 µs, doubling
// up to 10 ms, for at most one second in all over the whole process.
constexpr long first_lock_pause_ns = 20'000;
constexpr long longest_lock_pause_ns = 10'000'000;
constexpr long lock_wait_bound_ns = 1'000'000'000;

// What is left of the lock-wait budget.  One process serves one request, so
// this is the budget of the request.
long lock_wait_left_ns = lock_wait_bound_ns;

} // namespace

int open_at(int dir_fd, const char *name, int flags, mode_t mode)
{
	return retry_on_eintr([&] { return ::openat(dir_fd, name, flags | O_CLOEXEC, mode); });
}

int open_directory(const char *path)
{
	const int fd = open_at(AT_FDCWD, path, O_RDONLY | O_DIRECTORY);
	if (fd >= 0 || errno != EACCES)
		return fd;
	return open_at(AT_FDCWD, path, O_PATH | O_DIRECTORY);
}

bool close_fd(int fd)
{
	return ::close(fd) == 0 || errno == EINTR;
}

ssize_t write_once(int fd, const void *data, std::size_t length)
{
	return retry_on_eintr([&] { return ::write(fd, data, length); });
}

ssize_t read_once(int fd, void *data, std::size_t length)
{
	return retry_on_eintr([&] { return ::read(fd, data, length); });
}

bool write_all(int fd, const void *data, std::size_t length)
{
	const char *next = static_cast<const char *>(data);
	while (length != 0) {
		const ssize_t written = write_once(fd, next, length);
		if (written <= 0)
			return false;
		next += written;
		length -= static_cast<std::size_t>(written);
	}
	return true;
}

lock_outcome lock_directory(int dir_fd, int operation)
{
	long pause_ns = first_lock_pause_ns;
	for (;;) {
		if (::flock(dir_fd, operation | LOCK_NB) == 0)
			return lock_outcome::locked;
		if (errno == EINTR)
			continue;
		if (errno != EWOULDBLOCK)
			return lock_outcome::unsupported;
		if (lock_wait_left_ns <= 0)
			return lock_outcome::timed_out;
		if (pause_ns > lock_wait_left_ns)
			pause_ns = lock_wait_left_ns;
		const timespec pause = {0, pause_ns};
		::nanosleep(&pause, nullptr); // An interrupted pause is only shorter.
		lock_wait_left_ns -= pause_ns;
		pause_ns =
		    pause_ns * 2 > longest_lock_pause_ns ? longest_lock_pause_ns : pause_ns * 2;
	}
}

void unlock_directory(int dir_fd)
{
	// Closing the descriptor releases the lock too, so a failure here only
	// shortens nothing; there is nothing better to do with it.
	(void)retry_on_eintr([&] { return ::flock(dir_fd, LOCK_UN); });
}

namespace {

sigset_t termination_signals()
{
	sigset_t set;
	sigemptyset(&set);
	for (const int number : {SIGTERM, SIGHUP, SIGINT})
		sigaddset(&set, number);
	return set;
}

} // namespace

void hold_termination_signals(sigset_t &saved)
{
	const sigset_t held = termination_signals();
	// sigprocmask() fails only for an invalid argument.
	(void)::sigprocmask(SIG_BLOCK, &held, &saved);
}

void release_termination_signals(const sigset_t &saved)
{
	(void)::sigprocmask(SIG_SETMASK, &saved, nullptr);
}
