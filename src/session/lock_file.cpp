#include "session/lock_file.hpp"

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#include <utility>

#include "common/signals.hpp"
#include "common/system_calls.hpp"
#include "session/clock.hpp"
#include "session/temporary.hpp"

namespace {

// The waits that real time bounds, shortened in the unit tests' build of the
// core library only, so that its tests of the turns take a moment; the
// program always waits as long as the header says.
#ifdef SESSION_REGISTER_SHORT_WAITS
constexpr unsigned turn_wait = 1;
constexpr long wait_budget_ns = 200'000'000;
#else
constexpr unsigned turn_wait = turn_wait_seconds;
constexpr long wait_budget_ns = lock_wait_budget_ns;
#endif

constexpr int lock_open_flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// How often the lock file is looked for again when it was made, removed or
// replaced by another process between this one's look and its open.
constexpr unsigned open_attempts = 3;

// A length of 0 locks or unlocks from the start to the end of all offsets.
constexpr off_t to_the_end = 0;

// How an attempt at a byte lock ended.
enum class lock_result {
	locked,      // Held now.
	busy,        // Another holds it (or, for a wait, the time ran out).
	unsupported, // This file system has no such locks.
	failed,      // Any other error: a lock not had (ENOLCK, ENOMEM, ...).
};

// What a failed lock call's `error` means.
lock_result lock_error_result(int error)
{
	if (error == EAGAIN || error == EACCES)
		return lock_result::busy;
	return means_no_locks(error) ? lock_result::unsupported : lock_result::failed;
}

struct flock byte_lock(short type, off_t start, off_t length)
{
	struct flock lock {};
	lock.l_type = type;
	lock.l_whence = SEEK_SET;
	lock.l_start = start;
	lock.l_len = length;
	return lock;
}

// The lock calls: open-file-description locks, or, on a kernel that has none
// (before Linux 3.15, which answers their commands with EINVAL), the record
// locks that every kernel has.  A request opens its lock file once and has
// one thread, so a record lock, which belongs to the process, serves it
// alike: it dies with the process, and no other descriptor of the file is
// closed while it is held.  The two kinds conflict with each other, and one
// kernel gives every request the same kind.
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

// Takes the lock of type `type` (F_RDLCK or F_WRLCK) on `length` bytes from
// `start` of the open lock file `fd` without waiting.
lock_result try_lock(int fd, short type, off_t start, off_t length = 1)
{
	struct flock lock = byte_lock(type, start, length);
	if (lock_call(fd, &lock_commands::set, lock) == 0)
		return lock_result::locked;
	return lock_error_result(errno);
}

// Lets go of `length` bytes from `start`.  Yields false when the kernel
// reported an error, after which a lock may still be held: only closing the
// file releases it then.
bool unlock(int fd, off_t start, off_t length = 1)
{
	struct flock lock = byte_lock(F_UNLCK, start, length);
	return lock_call(fd, &lock_commands::set, lock) == 0;
}

// True when another request holds a lock on one of `range`'s bytes.  A
// failed query counts as none held.
bool held_by_another(int fd, byte_range range)
{
	struct flock lock = byte_lock(F_WRLCK, range.start, range.length);
	return lock_call(fd, &lock_commands::get, lock) == 0 && lock.l_type != F_UNLCK;
}

// True when a request of this request's own user waits to run the next pass
// and took that turn no longer ago than a waiter waits, by its stamp: its
// pass, which runs with the same rights, can do all that this request's
// could.  Only the waiter holds a stamp and a user's byte, and it takes both
// after the next turn and lets go of them with it.
bool fresh_waiter(int fd)
{
	return held_by_another(fd, fresh_stamps(uptime_seconds())) &&
	       held_by_another(fd, {user_at(effective_user()), 1});
}

// Waits for the running pass to end, for at most turn_wait seconds; yields
// locked, or busy once the wait ran out.
lock_result wait_for_the_running_pass(int fd)
{
	wait_alarm alarm;
	if (!start_wait_alarm(turn_wait, alarm))
		return lock_result::failed;
	struct flock lock = byte_lock(F_WRLCK, running_byte, 1);
	lock_result result = lock_result::busy;
	for (;;) {
		if (lock_call(fd, &lock_commands::set_and_wait, lock, true) == 0) {
			result = lock_result::locked;
			break;
		}
		if (errno != EINTR) {
			result = lock_error_result(errno);
			break;
		}
		if (wait_alarm_rang())
			break;
	}
	stop_wait_alarm(alarm);
	return result;
}

} // namespace

bool has_locks(int fd)
{
	struct flock lock = byte_lock(F_WRLCK, directory_byte, 1);
	return lock_call(fd, &lock_commands::get, lock) == 0 || !means_no_locks(errno);
}

bool means_no_locks(int error)
{
	// ENOTSUP is EOPNOTSUPP on Linux.
	return error == EINVAL || error == EOPNOTSUPP || error == ENOSYS;
}

lock_file_verdict judge_lock_file(const struct stat &file, uid_t user, const struct stat &directory)
{
	if (!S_ISREG(file.st_mode))
		return lock_file_verdict::not_a_regular_file;
	if ((file.st_mode & S_IRWXO) != 0)
		return lock_file_verdict::open_to_others;
	if (file.st_uid == user || file.st_uid == 0)
		return lock_file_verdict::usable;
	if ((directory.st_mode & S_ISVTX) != 0 && file.st_uid != directory.st_uid)
		return lock_file_verdict::someone_elses;
	return lock_file_verdict::usable;
}

mode_t lock_file_mode(mode_t directory_mode)
{
	return (directory_mode & S_IWGRP) != 0 ? S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP
	                                       : S_IRUSR | S_IWUSR;
}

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

namespace {

void encode_value(std::uint64_t value, unsigned char *bytes)
{
	const std::uint64_t halves[2] = {value, ~value};
	static_assert(sizeof halves == lock_file_value_size);
	std::memcpy(bytes, halves, sizeof halves);
}

bool decode_value(const unsigned char *bytes, std::uint64_t &value)
{
	std::uint64_t halves[2] = {};
	std::memcpy(halves, bytes, sizeof halves);
	if (halves[1] != ~halves[0])
		return false;
	value = halves[0];
	return true;
}

} // namespace

void encode_content(const lock_file_content &content, unsigned char (&bytes)[lock_file_size])
{
	std::memcpy(bytes, lock_file_mark, lock_file_mark_size);
	encode_value(content.due, bytes + due_at);
	encode_value(content.pending, bytes + pending_at);
	encode_value(content.passed, bytes + passed_at);
}

bool decode_content(const unsigned char *bytes, std::size_t length, lock_file_content &content)
{
	return length == lock_file_size &&
	       std::memcmp(bytes, lock_file_mark, lock_file_mark_size) == 0 &&
	       decode_value(bytes + due_at, content.due) &&
	       decode_value(bytes + pending_at, content.pending) &&
	       decode_value(bytes + passed_at, content.passed);
}

bool may_skip_pass(const lock_file_content &content, std::uint64_t now_ns)
{
	return seconds_of(now_ns) <= content.due && content.passed <= now_ns &&
	       now_ns - content.passed < full_pass_interval_ns;
}

lock_file::lock_file(descriptor file, state now, int dir_fd, bool bound_kept)
    : file_(std::move(file)), state_(now), dir_fd_(dir_fd), wait_left_ns_(wait_budget_ns),
      bound_kept_(bound_kept)
{}

namespace {

// What became of one attempt at opening or making the lock file.
enum class attempt_end { opened, look_again, no_room, unusable };

struct attempt {
	attempt_end end = attempt_end::unusable;
	descriptor file;
	bool bound_kept = false;
};

attempt ended(attempt_end end)
{
	attempt result;
	result.end = end;
	return result;
}

attempt opened(descriptor file, bool bound_kept)
{
	attempt result;
	result.end = attempt_end::opened;
	result.file = std::move(file);
	result.bound_kept = bound_kept;
	return result;
}

// A lock file of the size of the program's content and no other name keeps
// the sweep's bound: a pass stores it there and a request may skip by it.
// One of another size is not the program's; one with a second name may be
// another directory's lock file too (a copy made with hard links), whose
// bound says nothing of this one, or a name that a pass would open as a
// record, whose closing lets go of record locks.  Writers lower the bound in
// every file whose content is the program's, whatever was found at the
// open: a file changed since another request opened it must not leave that
// request skipping by a bound that writers no longer lower.
attempt opened_as_found(descriptor file, const struct stat &status)
{
	return opened(std::move(file),
	              status.st_size == static_cast<off_t>(lock_file_size) && status.st_nlink == 1);
}

// A lock file this request made has the program's content and one name.
attempt made_here(descriptor file)
{
	return opened(std::move(file), true);
}

// Opens the file found under the lock file's name with the status `checked`:
// check, open, confirm.
attempt open_existing(int dir_fd, const struct stat &checked)
{
	const uid_t user = effective_user();
	// 1. Check: never open what the rule does not allow (a FIFO, above all,
	//    whose opening has effects of its own).
	struct stat directory {};
	if (checked.st_uid != user && ::fstat(dir_fd, &directory) != 0)
		return ended(attempt_end::unusable);
	if (judge_lock_file(checked, user, directory) != lock_file_verdict::usable)
		return ended(attempt_end::unusable);
	// 2. Open.  Whatever the error, a file that cannot be opened cannot be
	//    shared.
	descriptor file(open_at(dir_fd, lock_file_name, lock_open_flags));
	if (!file.is_open())
		return ended(errno == ENOENT ? attempt_end::look_again : attempt_end::unusable);
	// 3. Confirm that it is the file that was checked, and still usable.
	struct stat confirmed {};
	if (::fstat(file.get(), &confirmed) != 0)
		return ended(attempt_end::unusable);
	if (!same_file(checked, confirmed))
		return ended(attempt_end::look_again);
	if (judge_lock_file(confirmed, user, directory) != lock_file_verdict::usable)
		return ended(attempt_end::unusable);
	return opened_as_found(std::move(file), confirmed);
}

// Gives a lock file just made the mode the directory asks for (the umask may
// have taken some of it), the directory's group where that group may use
// it, and the program's content, with a bound that skips no pass.  Yields
// false when the file is not as the rule needs it: then no request of this
// user could use it either.  A content that could not be written (no room)
// leaves a file that is used for its locks only.
bool prepare(int fd, const struct stat &directory)
{
	struct stat made {};
	if (::fstat(fd, &made) != 0)
		return false;
	const mode_t mode = lock_file_mode(directory.st_mode);
	if ((made.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0)
		return false;
	// A group member that could not give it the group still uses it itself;
	// the group's other users then cannot, and change nothing.
	if ((mode & S_IRWXG) != 0 && made.st_gid != directory.st_gid)
		(void)::fchown(fd, static_cast<uid_t>(-1), directory.st_gid);
	unsigned char content[lock_file_size];
	encode_content(lock_file_content{}, content);
	(void)retry_on_eintr([&] { return ::pwrite(fd, content, sizeof content, 0); });
	return true;
}

attempt ended_by_error(int error)
{
	if (error == EEXIST)
		return ended(attempt_end::look_again);
	return ended(error == ENOSPC || error == EDQUOT ? attempt_end::no_room
	                                                : attempt_end::unusable);
}

// Makes the lock file under its name, exclusively.
attempt make_in_place(int dir_fd, const struct stat &directory)
{
	descriptor file(open_at(dir_fd, lock_file_name, lock_open_flags | O_CREAT | O_EXCL,
	                        lock_file_mode(directory.st_mode)));
	if (!file.is_open())
		return ended_by_error(errno);
	if (!prepare(file.get(), directory))
		return ended(attempt_end::unusable);
	return made_here(std::move(file));
}

// The steps of make_for_owner(), under the name `temporary`.
attempt put_in_place_for_owner(int dir_fd, const struct stat &directory, const char *temporary)
{
	descriptor file(open_at(dir_fd, temporary, lock_open_flags | O_CREAT | O_EXCL,
	                        lock_file_mode(directory.st_mode)));
	if (!file.is_open())
		return ended_by_error(errno == EEXIST ? EIO : errno);
	if (::fchown(file.get(), directory.st_uid, directory.st_gid) != 0 ||
	    !prepare(file.get(), directory)) {
		(void)::unlinkat(dir_fd, temporary, 0);
		return ended(attempt_end::unusable);
	}
	if (rename_without_replacing(dir_fd, temporary, lock_file_name))
		return made_here(std::move(file));
	const int error = errno;
	(void)::unlinkat(dir_fd, temporary, 0);
	return ended_by_error(error);
}

// Makes the lock file for the directory's owner while running as root: under
// a temporary name first, given to the owner and the directory's group, and
// only then put under its own name, never replacing one.  So the name never
// holds root's file, even if this process is killed on the way (the
// temporary it would leave is stale in time, and a later sweep removes it),
// and running the program by hand never locks the web server's user out.
// Every signal is held while the temporary exists, as a writer holds them
// around its own: only SIGKILL can leave it.
attempt make_for_owner(int dir_fd, const struct stat &directory)
{
	char temporary[temporary_room];
	if (format_temporary_name(lock_file_name + 1, this_process_temporary(uptime_seconds()),
	                          temporary) == 0)
		return ended(attempt_end::unusable);
	sigset_t saved;
	hold_every_signal(saved);
	attempt made = put_in_place_for_owner(dir_fd, directory, temporary);
	release_held_signals(saved);
	return made;
}

attempt make_lock_file(int dir_fd)
{
	struct stat directory {};
	if (::fstat(dir_fd, &directory) != 0)
		return ended(attempt_end::unusable);
	if (effective_user() == 0 && directory.st_uid != 0)
		return make_for_owner(dir_fd, directory);
	return make_in_place(dir_fd, directory);
}

} // namespace

lock_file open_lock_file(int dir_fd)
{
	using state = lock_file::state;
	for (unsigned i = 0; i < open_attempts; ++i) {
		struct stat checked {};
		attempt tried;
		if (::fstatat(dir_fd, lock_file_name, &checked, AT_SYMLINK_NOFOLLOW) == 0)
			tried = open_existing(dir_fd, checked);
		else if (errno == ENOENT)
			tried = make_lock_file(dir_fd);
		else
			break;
		switch (tried.end) {
		case attempt_end::opened:
			return lock_file(std::move(tried.file), state::usable, dir_fd,
			                 tried.bound_kept);
		case attempt_end::no_room:
			return lock_file(descriptor(), state::no_room, dir_fd);
		case attempt_end::unusable:
			return lock_file(descriptor(), state::unusable, dir_fd);
		case attempt_end::look_again:
			break;
		}
	}
	return lock_file(descriptor(), state::unusable, dir_fd);
}

directory_lock lock_file::lock_directory(bool exclusive)
{
	switch (state_) {
	case state::usable:
		break;
	case state::unguarded:
		return directory_lock::unguarded;
	case state::no_room:
		// No writer can rename here until the file is made, and a sweep's
		// move aside is safe against any writer that does.
		return exclusive ? directory_lock::unguarded : directory_lock::not_had;
	case state::unusable:
		return directory_lock::not_had;
	}
	return lock_within_budget(exclusive ? F_WRLCK : F_RDLCK, directory_byte);
}

directory_lock lock_file::lock_within_budget(short type, off_t byte)
{
	long pause_ns = first_lock_pause_ns;
	for (;;) {
		switch (try_lock(file_.get(), type, byte)) {
		case lock_result::locked:
			return directory_lock::held;
		case lock_result::unsupported:
			state_ = state::unguarded;
			return directory_lock::unguarded;
		case lock_result::failed:
			return directory_lock::not_had;
		case lock_result::busy:
			break;
		}
		if (wait_left_ns_ <= 0)
			return directory_lock::not_had;
		if (pause_ns > wait_left_ns_)
			pause_ns = wait_left_ns_;
		const timespec pause = {0, pause_ns};
		(void)::nanosleep(&pause, nullptr); // An interrupted pause is only shorter.
		wait_left_ns_ -= pause_ns;
		pause_ns =
		    pause_ns * 2 > longest_lock_pause_ns ? longest_lock_pause_ns : pause_ns * 2;
	}
}

bool lock_file::unlock_directory()
{
	if (unlock(file_.get(), directory_byte))
		return true;
	(void)file_.close();
	state_ = state::unusable;
	return false;
}

sweep_turn lock_file::take_sweep_turn()
{
	switch (state_) {
	case state::usable:
		break;
	case state::unguarded:
	case state::no_room:
		return sweep_turn::run; // No turn can be had: every pass runs without one.
	case state::unusable:
		return sweep_turn::skip; // Its pass could delete nothing.
	}
	const int fd = file_.get();

	// 0. Nothing the program wrote can be due, and a full pass began a moment
	//    ago: no pass is needed, and none is run.
	if (bound_says_skip())
		return sweep_turn::skip;

	// 1. When no pass runs, this request's runs now, unless a request waits
	//    to run next: the pass that ended has just woken it, and this
	//    request came first.  Then the waiter's pass, which begins once this
	//    request lets go, serves this request too.
	switch (try_lock(fd, F_WRLCK, running_byte)) {
	case lock_result::locked:
		if (fresh_waiter(fd) && unlock(fd, running_byte))
			return sweep_turn::skip;
		running_ = true;
		return sweep_turn::run;
	case lock_result::busy:
		break;
	case lock_result::unsupported:
		state_ = state::unguarded;
		return sweep_turn::run;
	case lock_result::failed:
		return sweep_turn::run; // Without a turn, beside any pass.
	}

	// 2. A pass runs.  Become the next, and say whose and since when; or, if
	//    another request of this user is next and its stamp is fresh, leave
	//    the sweep to it: its pass begins after this response.  One whose
	//    stamp is not fresh is stopped, and is passed over, as is another
	//    user's, whose pass may not read all that this one's could.
	bool next = false;
	switch (try_lock(fd, F_WRLCK, next_byte)) {
	case lock_result::locked:
		next = true;
		// Should the user's byte or the stamp not be had, nobody leaves a
		// sweep to this waiter.
		if (try_lock(fd, F_WRLCK, user_at(effective_user())) == lock_result::locked)
			(void)try_lock(fd, F_WRLCK, stamp_at(uptime_seconds()));
		break;
	case lock_result::busy:
		if (fresh_waiter(fd))
			return sweep_turn::skip;
		break;
	case lock_result::unsupported:
		state_ = state::unguarded;
		return sweep_turn::run;
	case lock_result::failed:
		return sweep_turn::run;
	}

	// 3. Wait for the running pass to end; once the wait has run out, or
	//    where it fails, the pass runs without the turn.
	running_ = wait_for_the_running_pass(fd) == lock_result::locked;

	// 4. The next turn, the user's byte and the stamp must be free, in one
	//    call, before this request's pass reads its clock: whoever found
	//    them held would leave its sweep to a pass that began before its
	//    response.  If the kernel will not let go of them, closing the file
	//    will, along with the running turn; the pass then runs without it.
	if (next && !unlock(fd, next_byte, to_the_end)) {
		const long wait_left_ns = wait_left_ns_;
		(void)file_.close();
		*this = open_lock_file(dir_fd_);
		wait_left_ns_ = wait_left_ns;
	}

	// 5. The pass waited for may have left nothing due, now that this
	//    request's clock is later than every response it stands for: then no
	//    pass is needed for any of them.
	if (bound_says_skip())
		return sweep_turn::skip;
	return sweep_turn::run;
}

lock_file::content_read lock_file::read_content(lock_file_content &content) const
{
	if (state_ != state::usable)
		return content_read::not_the_programs;
	unsigned char bytes[lock_file_size];
	const ssize_t length = read_from_start(file_.get(), bytes, sizeof bytes);
	if (length < 0)
		return content_read::failed;
	return decode_content(bytes, static_cast<std::size_t>(length), content)
	           ? content_read::whole
	           : content_read::not_the_programs;
}

bool lock_file::bound_says_skip() const
{
	lock_file_content content;
	return bound_kept_ && read_content(content) == content_read::whole &&
	       may_skip_pass(content, uptime_nanoseconds());
}

bool lock_file::lower_bound(std::uint64_t due)
{
	// Where the content is not the program's own nobody skips a pass, and
	// where it is not torn and already early enough, nothing is to be done.
	// The caller holds the directory lock, so no pass stores the bound
	// meanwhile, and other writers only ever lower it.
	if (state_ != state::usable)
		return true;
	lock_file_content content;
	if (read_content(content) == content_read::whole && content.due <= due &&
	    content.pending <= due)
		return true;
	// Lowered under the bound's lock, since another writer may be lowering
	// it at the same time; a value seen half written was one such.  Under
	// the lock nobody else writes the content, so one that is not whole then
	// is not the program's own, and nobody skips a pass by it; one that
	// cannot be read may be, and the writer must not rename.
	if (lock_within_budget(F_WRLCK, bound_byte) != directory_lock::held)
		return false;
	bool lowered = true;
	const content_read read = read_content(content);
	if (read == content_read::failed)
		lowered = false;
	if (read == content_read::whole) {
		content.due = content.due < due ? content.due : due;
		content.pending = content.pending < due ? content.pending : due;
		unsigned char bytes[lock_file_size];
		encode_content(content, bytes);
		lowered = retry_on_eintr([&] {
			          return ::pwrite(file_.get(), bytes + due_at,
			                          2 * lock_file_value_size, due_at);
		          }) == static_cast<ssize_t>(2 * lock_file_value_size);
	}
	if (!unlock(file_.get(), bound_byte)) {
		(void)file_.close();
		state_ = state::unusable;
		return false;
	}
	return lowered;
}

void lock_file::after_the_pass(std::uint64_t due, bool judged_all, std::uint64_t began_ns)
{
	lock_file_content content;
	if (!running_ || !judged_all || !bound_kept_ ||
	    lock_directory(true) != directory_lock::held)
		return;
	// Under the directory lock no writer lowers the bound: what they lowered
	// while the pass ran is in `pending`, folded in here.  A second name
	// given to the file since it was opened ends the keeping of the bound.
	struct stat now {};
	if (::fstat(file_.get(), &now) == 0 && now.st_nlink == 1 &&
	    read_content(content) == content_read::whole) {
		content.due = due < content.pending ? due : content.pending;
		content.pending = UINT64_MAX;
		content.passed = began_ns;
		unsigned char bytes[lock_file_size];
		encode_content(content, bytes);
		(void)retry_on_eintr([&] {
			return ::pwrite(file_.get(), bytes + due_at, lock_file_size - due_at,
			                due_at);
		});
	}
	(void)unlock_directory();
}

void lock_file::after_a_delete()
{
	if (state_ != state::no_room)
		return;
	const long wait_left_ns = wait_left_ns_;
	*this = open_lock_file(dir_fd_);
	wait_left_ns_ = wait_left_ns;
}

void lock_file::leave_open_at_exit()
{
	file_.release();
}
