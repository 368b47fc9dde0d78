#include "session/lock_file.hpp"

#include <cassert>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "common/system_calls.hpp"
#include "session/clock.hpp"

namespace {

// The waits that real time bounds, shortened in the unit tests' build of the
// core library only, so that its tests of the turns take a moment; the
// program always waits as long as the headers say.
#ifdef SESSION_REGISTER_SHORT_WAITS
constexpr unsigned turn_wait = 1;
constexpr long wait_budget_ns = 200'000'000;
#else
constexpr unsigned turn_wait = turn_wait_seconds;
constexpr long wait_budget_ns = lock_wait_budget_ns;
#endif

lock_file::state state_of(lock_file_found found)
{
	switch (found) {
	case lock_file_found::usable:
		return lock_file::state::usable;
	case lock_file_found::no_room:
		return lock_file::state::no_room;
	case lock_file_found::unusable:
		break;
	}
	return lock_file::state::unusable;
}

} // namespace

lock_file::lock_file(state start, opened_lock_file opened, int dir_fd)
    : file_(std::move(opened.file)), state_(start), dir_fd_(dir_fd), wait_left_ns_(wait_budget_ns),
      bound_kept_(opened.bound_kept && opened.previous == previous_release::absent),
      earlier_protocol_(opened.earlier_protocol && opened.previous == previous_release::absent),
      previous_beside_(opened.previous == previous_release::beside)
{}

lock_file open_request_lock_file(int dir_fd)
{
	opened_lock_file opened = open_lock_file(dir_fd);
	const lock_file::state start = state_of(opened.found);
	return lock_file(start, std::move(opened), dir_fd);
}

void lock_file::reopen()
{
	const long wait_left_ns = wait_left_ns_;
	const bool turn_taken = turn_taken_;
	(void)file_.close();
	*this = open_request_lock_file(dir_fd_);
	wait_left_ns_ = wait_left_ns;
	turn_taken_ = turn_taken;
}

permit lock_file::lock_directory(short type)
{
	switch (lock_within_budget(file_.get(), type, {directory_byte, 1}, wait_left_ns_)) {
	case lock_result::locked:
		return permit::guarded;
	case lock_result::busy:
		return permit::refused;
	case lock_result::failed:
		break;
	}
	if (!means_no_locks(errno))
		return permit::refused;
	state_ = state::unguarded;
	return permit::unguarded;
}

void lock_file::let_go(byte_range range)
{
	if (state_ != state::usable || unlock(file_.get(), range))
		return;
	(void)file_.close();
	state_ = state::unusable;
}

permit lock_file::permit_rename(std::uint64_t due_seconds)
{
	assert(phase_ == phase::idle);
	switch (state_) {
	case state::usable:
		break;
	case state::unguarded:
		phase_ = phase::renaming;
		return permit::unguarded;
	case state::no_room: // No writer can make a temporary there either.
	case state::unusable:
		return permit::refused;
	}

	// 1. The directory lock, shared: no sweep checks and deletes meanwhile.
	const permit held = lock_directory(F_RDLCK);
	if (held != permit::guarded) {
		if (held == permit::unguarded)
			phase_ = phase::renaming;
		return held;
	}

	// 2. The previous release's directory lock, where its requests may run
	//    beside: its sweeps check and delete under it.
	if (!hold_previous(F_RDLCK))
		return permit::refused;

	// 3. The bound, no later than what this writer's rename can make due.
	if (!lower_sweep_bound(due_seconds)) {
		let_go_of_previous();
		let_go({directory_byte, 1});
		return permit::refused;
	}
	phase_ = phase::renaming;
	return permit::guarded;
}

void lock_file::end_rename()
{
	assert(phase_ == phase::renaming);
	phase_ = phase::idle;
	let_go_of_previous();
	let_go({directory_byte, 1});
}

previous_standing lock_file::previous_now()
{
	if (!previous_beside_)
		return previous_standing::none;
	if (!previous_judged_) {
		previous_ = open_previous_lock_file(dir_fd_);
		previous_judged_ = true;
	}
	return previous_.standing;
}

bool lock_file::hold_previous(short type)
{
	switch (previous_now()) {
	case previous_standing::none:
	case previous_standing::untrusted:
		return true;
	case previous_standing::unopened:
		break;
	case previous_standing::trusted:
	case previous_standing::partly_trusted:
		// Refused where it is not had, whatever the error: this file has
		// locks, and the previous release's requests hold them.
		if (lock_within_budget(previous_.file.get(), type, {previous_directory_byte, 1},
		                       wait_left_ns_) == lock_result::locked) {
			previous_held_ = true;
			return true;
		}
		break;
	}
	let_go({directory_byte, 1});
	return false;
}

void lock_file::let_go_of_previous()
{
	if (!previous_held_)
		return;
	previous_held_ = false;
	if (unlock(previous_.file.get(), {previous_directory_byte, 1}))
		return;
	// Closing the file lets go of the lock; no later rename or delete of
	// this request can have it then.
	(void)previous_.file.close();
	previous_.standing = previous_standing::unopened;
}

permit lock_file::permit_delete()
{
	assert(phase_ == phase::idle);
	switch (state_) {
	case state::usable:
		break;
	case state::unguarded:
	case state::no_room: // A move aside is safe against any writer.
		phase_ = phase::deleting;
		return permit::unguarded;
	case state::unusable:
		return permit::refused;
	}
	const permit held = lock_directory(F_WRLCK);
	if (held == permit::refused)
		return held;
	if (held == permit::unguarded) {
		phase_ = phase::deleting;
		return held;
	}
	// The previous release's lock file may have come since the open (a
	// request of that release made it), so each delete looks again; a
	// delete is rare beside the requests that find nothing to delete.
	if (!previous_beside_ && previous_lock_file_there(dir_fd_)) {
		previous_beside_ = true;
		bound_kept_ = false;
		earlier_protocol_ = false;
	}
	// Its writers rename under its directory lock where they trusted its
	// file, and without any lock where they did not: only a move aside is
	// safe against those.
	if (!hold_previous(F_WRLCK))
		return permit::refused;
	const previous_standing previous = previous_.standing;
	phase_ = phase::deleting;
	return !previous_beside_ || previous == previous_standing::trusted ? permit::guarded
	                                                                   : permit::unguarded;
}

void lock_file::end_delete(bool removed)
{
	assert(phase_ == phase::deleting);
	phase_ = phase::idle;
	if (state_ == state::usable) {
		let_go_of_previous();
		let_go({directory_byte, 1});
		return;
	}
	// In a directory that was too full for the lock file, a delete may
	// have made room for it.
	if (state_ == state::no_room && removed)
		reopen();
}

sweep_turn lock_file::take_sweep_turn()
{
	assert(phase_ == phase::idle && !turn_taken_);
	turn_taken_ = true;
	switch (state_) {
	case state::usable:
		break;
	case state::unguarded:
	case state::no_room:
		return sweep_turn::run; // No turn can be had: every pass runs without one.
	case state::unusable:
		return sweep_turn::skip; // Its pass could delete nothing.
	}

	// 0. Nothing the program wrote can be due, and a full pass began a moment
	//    ago: no pass is needed, and none is run.
	if (bound_says_skip())
		return sweep_turn::skip;

	// 1-4. The turns (session/sweep_turns.hpp).
	const turn_taken taken = take_turns(file_.get(), effective_user(), turn_wait);
	switch (taken.outcome) {
	case turn_outcome::running:
		running_ = true;
		break;
	case turn_outcome::covered:
		return sweep_turn::skip;
	case turn_outcome::without_turn:
		break;
	case turn_outcome::no_locks:
		state_ = state::unguarded;
		return sweep_turn::run;
	}
	if (taken.let_go_failed)
		reopen(); // Closing the file let go of the running turn as well.

	// 5. The pass waited for may have left nothing due, now that this
	//    request's clock is later than every response it stands for: then no
	//    pass is needed for any of them.
	if (taken.waited && bound_says_skip())
		return sweep_turn::skip;
	return sweep_turn::run;
}

lock_file::content_read lock_file::read_content(sweep_bound &bound) const
{
	if (state_ != state::usable)
		return content_read::not_the_programs;
	unsigned char bytes[lock_file_size];
	const ssize_t length = read_from_start(file_.get(), bytes, sizeof bytes);
	if (length < 0)
		return content_read::failed;
	switch (decode_content(bytes, static_cast<std::size_t>(length), bound)) {
	case content_kind::kept:
		return content_read::kept;
	case content_kind::lowered_only:
		return content_read::lowered_only;
	case content_kind::not_the_programs:
		break;
	}
	return content_read::not_the_programs;
}

bool lock_file::bound_says_skip() const
{
	sweep_bound bound;
	return bound_kept_ && read_content(bound) == content_read::kept &&
	       may_skip_pass(bound, uptime_nanoseconds());
}

bool lock_file::lower_sweep_bound(std::uint64_t due_seconds)
{
	// Where the content is whole and already early enough, nothing is to be
	// done: the directory lock is held, so no pass stores the bound
	// meanwhile, and other writers only ever lower it.
	sweep_bound bound;
	const content_read first = read_content(bound);
	if ((first == content_read::kept || first == content_read::lowered_only) &&
	    !needs_lowering(bound, due_seconds))
		return true;
	// Lowered under the bound's lock, since another writer may be lowering
	// it at the same time; a value seen half written was one such.  Under
	// the lock nobody else writes the content, so one that is not whole then
	// is not the program's own, and nobody skips a pass by it; one that
	// cannot be read may be, and the writer must not rename.
	if (lock_within_budget(file_.get(), F_WRLCK, {bound_byte, 1}, wait_left_ns_) !=
	    lock_result::locked)
		return false;
	bool lowered_ok = true;
	const content_read read = read_content(bound);
	if (read == content_read::failed)
		lowered_ok = false;
	if (read == content_read::kept || read == content_read::lowered_only) {
		unsigned char bytes[lock_file_size];
		encode_content(lowered(bound, due_seconds), bytes);
		lowered_ok = retry_on_eintr([&] {
			             return ::pwrite(file_.get(), bytes + due_at,
			                             2 * lock_file_value_size, due_at);
		             }) == static_cast<ssize_t>(2 * lock_file_value_size);
	}
	if (!unlock(file_.get(), {bound_byte, 1})) {
		(void)file_.close();
		state_ = state::unusable;
		return false;
	}
	return lowered_ok;
}

void lock_file::end_pass(std::uint64_t due_seconds, bool judged_all, std::uint64_t began_ns)
{
	assert(phase_ == phase::idle && turn_taken_);
	if (!running_ || !judged_all || !(bound_kept_ || earlier_protocol_) ||
	    state_ != state::usable || lock_directory(F_WRLCK) != permit::guarded)
		return;
	// Under the directory lock no writer lowers the bound: what they lowered
	// while the pass ran is in `pending`, folded in here.  A second name
	// given to the file since it was opened ends the keeping of the bound.
	// A file of the previous release's content is given this protocol's
	// version with the bound: the previous release's requests keep no bound
	// in a file of this size, and lower it as this release's do.
	struct stat now {};
	sweep_bound found;
	if (::fstat(file_.get(), &now) == 0 && now.st_nlink == 1) {
		const content_read read = read_content(found);
		if ((now.st_size == static_cast<off_t>(lock_file_size) &&
		     read == content_read::kept) ||
		    (earlier_protocol_ && now.st_size == version_at &&
		     read == content_read::lowered_only)) {
			unsigned char bytes[lock_file_size];
			encode_content(stored(found, due_seconds, began_ns), bytes);
			(void)retry_on_eintr([&] {
				return ::pwrite(file_.get(), bytes + due_at,
				                lock_file_size - due_at, due_at);
			});
		}
	}
	let_go({directory_byte, 1});
}

void lock_file::leave_open_at_exit()
{
	file_.release();
	previous_.file.release();
}
