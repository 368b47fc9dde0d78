#include "session/directory_lock.hpp"

#include <cerrno>
#include <sys/file.h>
#include <time.h>

#include "common/system_calls.hpp"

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
	// Should the unlock fail, the lock goes when the descriptor is closed:
	// at the end of the writer's create, or of the sweep's pass, which keeps
	// the directory open.  There is nothing better to do with the failure.
	(void)retry_on_eintr([&] { return ::flock(dir_fd, LOCK_UN); });
}
