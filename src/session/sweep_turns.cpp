#include "session/sweep_turns.hpp"

#include <cerrno>
#include <climits>

#include "session/clock.hpp"
#include "session/lock_file_bytes.hpp"

off_t stamp_at(std::uint64_t uptime)
{
	constexpr auto latest = static_cast<std::uint64_t>(LLONG_MAX - stamp_byte);
	return stamp_byte + static_cast<off_t>(uptime < latest ? uptime : latest);
}

off_t user_at(uid_t user)
{
	return user_byte + static_cast<off_t>(user);
}

byte_range fresh_stamps(std::uint64_t now)
{
	const std::uint64_t earliest = now > fresh_wait_seconds ? now - fresh_wait_seconds : 0;
	const off_t start = stamp_at(earliest);
	return {start, stamp_at(now) - start + 1};
}

bool fresh_waiter(int fd, uid_t user, std::uint64_t now)
{
	// Only the waiter holds a stamp and a user's byte; it takes both after
	// the next turn and lets go of them with it.  Its pass runs with the
	// same rights as this request's, so it can do all that this one's could.
	return held_by_another(fd, fresh_stamps(now)) && held_by_another(fd, {user_at(user), 1});
}

namespace {

// A turn's lock call failed: where the file system has no locks at all, the
// request is unguarded; any other failure leaves it without the turn.
turn_taken ended_by_failure()
{
	turn_taken taken;
	taken.outcome = means_no_locks(errno) ? turn_outcome::no_locks : turn_outcome::without_turn;
	return taken;
}

} // namespace

turn_taken take_turns(int fd, uid_t user, unsigned wait_seconds)
{
	turn_taken taken;

	// 1. No pass runs.
	switch (try_lock(fd, F_WRLCK, {running_byte, 1})) {
	case lock_result::locked:
		if (fresh_waiter(fd, user, uptime_seconds()) && unlock(fd, {running_byte, 1})) {
			taken.outcome = turn_outcome::covered;
			return taken;
		}
		taken.outcome = turn_outcome::running;
		return taken;
	case lock_result::busy:
		break;
	case lock_result::failed:
		return ended_by_failure();
	}

	// 2. A pass runs: become the next, and say whose and since when, or
	//    leave the sweep to the fresh waiter of this user.  Should the
	//    user's byte or the stamp not be had, nobody leaves a sweep to this
	//    waiter.
	bool next = false;
	switch (try_lock(fd, F_WRLCK, {next_byte, 1})) {
	case lock_result::locked:
		next = true;
		if (try_lock(fd, F_WRLCK, {user_at(user), 1}) == lock_result::locked)
			(void)try_lock(fd, F_WRLCK, {stamp_at(uptime_seconds()), 1});
		break;
	case lock_result::busy:
		if (fresh_waiter(fd, user, uptime_seconds())) {
			taken.outcome = turn_outcome::covered;
			return taken;
		}
		break;
	case lock_result::failed:
		return ended_by_failure();
	}

	// 3. Wait for the running pass to end; once the wait has run out, or
	//    where it fails, the pass runs without the turn.
	taken.waited = true;
	taken.outcome =
	    wait_for_lock(fd, F_WRLCK, {running_byte, 1}, wait_seconds) == lock_result::locked
	        ? turn_outcome::running
	        : turn_outcome::without_turn;

	// 4. Let go of the next turn, the user's byte and the stamp at once.
	constexpr off_t to_the_end = 0;
	if (next && !unlock(fd, {next_byte, to_the_end})) {
		taken.let_go_failed = true;
		taken.outcome = turn_outcome::without_turn;
	}
	return taken;
}
