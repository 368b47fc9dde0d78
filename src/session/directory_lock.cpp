/*
 * Takes and releases the lock on one byte of the lock file by trying, sleeping and trying again;
 * waits in one process share a single budget, so an earlier wait shortens a later one.
 */
#include "session/directory_lock.hpp"

#include <fcntl.h>
#include <time.h>

namespace {

// What is left of the budget.  One process serves one request, so this is
// the budget of the request.
long lock_wait_left_ns = lock_wait_budget_ns;

} // namespace

directory_lock lock_directory(lock_file &lock, bool exclusive)
{
	// Unguarded lets the caller go on without a lock to release; not_had makes replace_record()
	// give up.
	if (lock.state == lock_file_state::untrusted || lock.state == lock_file_state::no_room)
		return directory_lock::unguarded;
	if (lock.state != lock_file_state::trusted)
		return directory_lock::not_had;
	const short type = exclusive ? F_WRLCK : F_RDLCK;
	long pause_ns = first_lock_pause_ns;
	for (;;) {
		switch (try_byte_lock(lock.file.get(), type, directory_byte)) {
		case lock_result::locked:
			return directory_lock::held;
		case lock_result::unsupported:
			return directory_lock::unguarded;
		case lock_result::failed:
			return directory_lock::not_had;
		case lock_result::busy:
			break;
		}
		// Tested after the try, so a spent budget still allows one attempt.
		if (lock_wait_left_ns <= 0)
			return directory_lock::not_had;
		if (pause_ns > lock_wait_left_ns)
			pause_ns = lock_wait_left_ns;
		const timespec pause = {0, pause_ns};
		(void)::nanosleep(&pause, nullptr); // An interrupted pause is only shorter.
		// Charges the full pause even if interrupted, which bounds the loop.
		lock_wait_left_ns -= pause_ns;
		pause_ns =
		    pause_ns * 2 > longest_lock_pause_ns ? longest_lock_pause_ns : pause_ns * 2;
	}
}

bool unlock_directory(lock_file &lock)
{
	if (release_byte_lock(lock.file.get(), directory_byte))
		return true;
	(void)lock.file.close();
	// Makes later lock_directory() calls yield not_had before using the closed descriptor.
	lock.state = lock_file_state::unavailable;
	return false;
}
