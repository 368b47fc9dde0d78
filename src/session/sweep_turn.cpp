#include "session/sweep_turn.hpp"

#include <fcntl.h>

#include "common/signals.hpp"
#include "session/clock.hpp"

namespace {

// Waits for the running pass to end, for at most turn_wait_seconds.
lock_result wait_for_the_running_pass(int fd)
{
	wait_alarm alarm;
	if (!start_wait_alarm(turn_wait_seconds, alarm))
		return lock_result::failed;
	const lock_result result = wait_byte_lock(fd, F_WRLCK, running_byte);
	stop_wait_alarm(alarm);
	return result;
}

// True when the request that holds the next turn took it no longer ago than
// a waiter waits, by the stamp it wrote.
bool waiter_stamp_is_fresh(int fd)
{
	std::uint64_t stamp = 0;
	const bool stamped = read_turn_stamp(fd, stamp);
	return waiter_is_trusted(stamped, stamp, uptime_seconds());
}

// True when another request holds the next turn and may be trusted to run
// its pass.
bool trusted_waiter(int fd)
{
	return byte_is_held(fd, next_byte) && waiter_stamp_is_fresh(fd);
}

} // namespace

bool waiter_is_trusted(bool stamped, std::uint64_t stamp, std::uint64_t now)
{
	return stamped && stamp <= now && now - stamp <= trusted_wait_seconds;
}

sweep_turn take_sweep_turn(int dir_fd, lock_file &lock)
{
	if (lock.state != lock_file_state::trusted)
		return sweep_turn::alone;
	const int fd = lock.file.get();

	// 1. When no pass runs, this request's runs now, unless a request waits
	//    to run next: the pass that ended has just woken it, and this
	//    request came first.  Then the waiter's pass, which begins once this
	//    request lets go, serves this request too.
	switch (try_byte_lock(fd, F_WRLCK, running_byte)) {
	case lock_result::locked:
		if (trusted_waiter(fd) && release_byte_lock(fd, running_byte))
			return sweep_turn::covered;
		return sweep_turn::run;
	case lock_result::busy:
		break;
	case lock_result::unsupported:
	case lock_result::failed:
		return sweep_turn::alone;
	}

	// 2. A pass runs.  Become the next, and say since when; or, if another
	//    request is next and has not waited for longer than a waiter can,
	//    leave the sweep to it: its pass begins after this response.  One
	//    that has is stopped, and is passed over.
	bool next = false;
	switch (try_byte_lock(fd, F_WRLCK, next_byte)) {
	case lock_result::locked:
		next = true;
		// Should the stamp not be written, nobody trusts this waiter: safe.
		(void)write_turn_stamp(fd, uptime_seconds());
		break;
	case lock_result::busy:
		if (waiter_stamp_is_fresh(fd))
			return sweep_turn::covered;
		break;
	case lock_result::unsupported:
	case lock_result::failed:
		return sweep_turn::alone;
	}

	// 3. Wait for the running pass to end; past the bound, sweep alone.
	const lock_result running = wait_for_the_running_pass(fd);

	// 4. The next turn must be free before this request's pass reads its
	//    clock: whoever found it held would leave its sweep to a pass that
	//    began before its response.  If the kernel will not let go of it,
	//    closing the file will, along with the running turn.
	if (next && !release_byte_lock(fd, next_byte)) {
		(void)lock.file.close();
		lock = open_lock_file(dir_fd);
		return sweep_turn::alone;
	}
	return running == lock_result::locked ? sweep_turn::run : sweep_turn::alone;
}
