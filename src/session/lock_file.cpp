#include "session/lock_file.hpp"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "common/signals.hpp"
#include "common/system_calls.hpp"
#include "session/clock.hpp"
#include "session/temporary.hpp"

namespace {

constexpr int lock_open_flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
constexpr mode_t lock_file_mode = 0600;

// How often the lock file is looked for again when it was made or removed
// by another process between this one's look and its open.
constexpr unsigned open_attempts = 3;

// What became of one attempt at opening or making the lock file.
struct attempt {
	lock_file lock;
	bool again = false; // The name changed meanwhile: look again.
};

attempt ended(lock_file_state state)
{
	attempt result;
	result.lock.state = state;
	return result;
}

attempt made(descriptor file, const struct stat &status)
{
	attempt result;
	result.lock.file = std::move(file);
	result.lock.state = lock_file_state::trusted;
	result.lock.owner = status.st_uid;
	result.lock.group = status.st_gid;
	return result;
}

attempt look_again()
{
	attempt result;
	result.again = true;
	return result;
}

// True for the errors of an open or a create that say nothing about the
// file, only that the system is short of something for now.
bool is_transient(int error)
{
	return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS ||
	       error == EAGAIN || error == EIO;
}

// The owner whose lock file `file` in `dir_fd` may be trusted besides the
// user's own: the directory's, asked for only when the file is not the
// user's.  Yields false when the directory cannot tell.
bool owner_to_trust(int dir_fd, const struct stat &file, uid_t user, uid_t &owner)
{
	owner = user;
	if (file.st_uid == user)
		return true;
	struct stat directory {};
	if (::fstat(dir_fd, &directory) != 0)
		return false;
	owner = directory.st_uid;
	return true;
}

// Opens the lock file found under its name with the status `checked`:
// check, open, confirm.
attempt open_existing(int dir_fd, const struct stat &checked)
{
	const uid_t user = effective_user();
	// 1. Check: never open what is not as the program makes it.
	uid_t owner = user;
	if (!owner_to_trust(dir_fd, checked, user, owner) ||
	    !trusted_lock_file(checked, user, owner))
		return ended(lock_file_state::untrusted);
	// 2. Open.  A file the user may not open (the directory owner's, for
	//    another user) cannot be shared.
	descriptor file(open_at(dir_fd, lock_file_name, lock_open_flags));
	if (!file.is_open()) {
		if (errno == ENOENT)
			return look_again();
		return ended(is_transient(errno) ? lock_file_state::unavailable
		                                 : lock_file_state::untrusted);
	}
	// 3. Confirm that it is the file that was checked, and still as made.
	struct stat opened {};
	if (::fstat(file.get(), &opened) != 0)
		return ended(lock_file_state::unavailable);
	if (!same_file(checked, opened) || !trusted_lock_file(opened, user, owner))
		return ended(lock_file_state::untrusted);
	return made(std::move(file), opened);
}

// Gives a new lock file its mode and its first stamp, which also takes the
// room the stamps need, so that a full file system later fails no stamp.
// Yields false when its mode could not be made 0600 (a umask that takes the
// owner's own rights): other requests of the user could not open it.
// `status` is the file's.
bool prepare(int fd, struct stat &status)
{
	if (::fstat(fd, &status) != 0)
		return false;
	if ((status.st_mode & 07777) != lock_file_mode && ::fchmod(fd, lock_file_mode) != 0)
		return false;
	(void)write_turn_stamp(fd, 0); // Without it, no waiter is trusted: safe.
	return true;
}

// Makes the lock file under its name, exclusively.
attempt make_in_place(int dir_fd)
{
	descriptor file(
	    open_at(dir_fd, lock_file_name, lock_open_flags | O_CREAT | O_EXCL, lock_file_mode));
	if (!file.is_open()) {
		if (errno == EEXIST)
			return look_again();
		return ended(errno == ENOSPC || errno == EDQUOT ? lock_file_state::no_room
		                                                : lock_file_state::unavailable);
	}
	struct stat status {};
	if (!prepare(file.get(), status))
		return ended(lock_file_state::untrusted);
	return made(std::move(file), status);
}

// Makes the lock file for the directory's owner `owner` while running as
// root: under a temporary name first, given to the owner, and only then
// renamed to its own name, refusing to replace one.  So the name never holds
// root's file, even if this process is killed on the way; the temporary it
// would leave is stale in time, and a later sweep removes it.
attempt make_for_owner(int dir_fd, const struct stat &owner)
{
	char temporary[temporary_room];
	if (format_temporary_name(lock_file_name + 1, this_process_temporary(uptime_seconds()),
	                          temporary) == 0)
		return ended(lock_file_state::unavailable);
	descriptor file(
	    open_at(dir_fd, temporary, lock_open_flags | O_CREAT | O_EXCL, lock_file_mode));
	if (!file.is_open())
		return ended(lock_file_state::unavailable);
	struct stat status {};
	if (::fchown(file.get(), owner.st_uid, owner.st_gid) != 0 || !prepare(file.get(), status)) {
		(void)::unlinkat(dir_fd, temporary, 0);
		return ended(lock_file_state::unavailable);
	}
	if (rename_without_replacing(dir_fd, temporary, lock_file_name))
		return made(std::move(file), status);
	const int error = errno;
	(void)::unlinkat(dir_fd, temporary, 0);
	if (error == EEXIST)
		return look_again();
	// Without a rename that refuses to replace, the file cannot be put in
	// place safely: root's request, run by hand, coordinates with nobody.
	return ended(error == EINVAL || error == ENOSYS || error == EOPNOTSUPP
	                 ? lock_file_state::untrusted
	                 : lock_file_state::unavailable);
}

attempt make_lock_file(int dir_fd)
{
	if (effective_user() != 0)
		return make_in_place(dir_fd);
	struct stat directory {};
	if (::fstat(dir_fd, &directory) != 0)
		return ended(lock_file_state::unavailable);
	if (directory.st_uid == 0)
		return make_in_place(dir_fd);
	return make_for_owner(dir_fd, directory);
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

} // namespace

bool trusted_lock_file(const struct stat &file, uid_t user, uid_t directory_owner)
{
	return S_ISREG(file.st_mode) && file.st_nlink == 1 &&
	       (file.st_uid == user || file.st_uid == directory_owner) &&
	       (file.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

lock_file open_lock_file(int dir_fd)
{
	for (unsigned i = 0; i < open_attempts; ++i) {
		struct stat checked {};
		attempt tried;
		if (::fstatat(dir_fd, lock_file_name, &checked, AT_SYMLINK_NOFOLLOW) == 0)
			tried = open_existing(dir_fd, checked);
		else if (errno == ENOENT)
			tried = make_lock_file(dir_fd);
		else
			return ended(lock_file_state::unavailable).lock;
		if (!tried.again)
			return std::move(tried.lock);
	}
	return ended(lock_file_state::unavailable).lock;
}

lock_result lock_error_result(int error)
{
	switch (error) {
	case EAGAIN:
	case EACCES:
		return lock_result::busy;
	case EINVAL:     // A kernel without open-file-description locks.
	case EOPNOTSUPP: // A file system without them (ENOTSUP is the same).
	case ENOSYS:
		return lock_result::unsupported;
	default:
		return lock_result::failed;
	}
}

lock_result try_byte_lock(int fd, short type, off_t byte)
{
	struct flock lock = byte_lock(type, byte);
	if (retry_on_eintr([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); }) == 0)
		return lock_result::locked;
	return lock_error_result(errno);
}

lock_result wait_byte_lock(int fd, short type, off_t byte)
{
	struct flock lock = byte_lock(type, byte);
	for (;;) {
		if (::fcntl(fd, F_OFD_SETLKW, &lock) == 0)
			return lock_result::locked;
		if (errno != EINTR)
			return lock_error_result(errno);
		if (wait_alarm_rang())
			return lock_result::busy;
	}
}

bool byte_is_held(int fd, off_t byte)
{
	struct flock lock = byte_lock(F_WRLCK, byte);
	return retry_on_eintr([&] { return ::fcntl(fd, F_OFD_GETLK, &lock); }) == 0 &&
	       lock.l_type != F_UNLCK;
}

bool release_byte_lock(int fd, off_t byte)
{
	struct flock lock = byte_lock(F_UNLCK, byte);
	return retry_on_eintr([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); }) == 0;
}

void encode_turn_stamp(std::uint64_t uptime, unsigned char (&stamp)[turn_stamp_size])
{
	const std::uint64_t halves[2] = {uptime, ~uptime};
	static_assert(sizeof halves == turn_stamp_size);
	std::memcpy(stamp, halves, sizeof halves);
}

bool decode_turn_stamp(const unsigned char (&stamp)[turn_stamp_size], std::uint64_t &uptime)
{
	std::uint64_t halves[2] = {};
	std::memcpy(halves, stamp, sizeof halves);
	if (halves[1] != ~halves[0])
		return false;
	uptime = halves[0];
	return true;
}

bool write_turn_stamp(int fd, std::uint64_t uptime)
{
	unsigned char stamp[turn_stamp_size];
	encode_turn_stamp(uptime, stamp);
	return retry_on_eintr([&] { return ::pwrite(fd, stamp, sizeof stamp, 0); }) ==
	       static_cast<ssize_t>(sizeof stamp);
}

bool read_turn_stamp(int fd, std::uint64_t &uptime)
{
	unsigned char stamp[turn_stamp_size];
	return read_from_start(fd, stamp, sizeof stamp) == static_cast<ssize_t>(sizeof stamp) &&
	       decode_turn_stamp(stamp, uptime);
}
