#include "session/lock_file_open.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "common/signals.hpp"
#include "common/system_calls.hpp"
#include "session/clock.hpp"
#include "session/lock_file_content.hpp"
#include "session/temporary.hpp"

namespace {

constexpr int lock_open_flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// How often the lock file is looked for again when it was made, removed or
// replaced by another process between this one's look and its open.
constexpr unsigned open_attempts = 3;

// What became of one attempt at opening or making the lock file.
enum class attempt_end { opened, look_again, no_room, unusable };

struct attempt {
	attempt_end end = attempt_end::unusable;
	descriptor file;
	bool bound_kept = false;
	bool earlier_protocol = false;
};

attempt ended(attempt_end end)
{
	attempt result;
	result.end = end;
	return result;
}

attempt opened(descriptor file, bool bound_kept, bool earlier_protocol = false)
{
	attempt result;
	result.end = attempt_end::opened;
	result.file = std::move(file);
	result.bound_kept = bound_kept;
	result.earlier_protocol = earlier_protocol;
	return result;
}

// A lock file of the size of this protocol's content and no other name
// keeps the sweep's bound: a pass stores it there and a request may skip by
// it.  One of another size is not this protocol's (the previous release's,
// or not the program's); one with a second name may be another directory's
// lock file too (a copy made with hard links), whose bound says nothing of
// this one, or a name that a pass would open as a record, whose closing
// lets go of record locks.  Writers lower the bound in every file whose
// content is the program's, whatever was found at the open: a file changed
// since another request opened it must not leave that request skipping by a
// bound that writers no longer lower.
bool keeps_the_bound(const struct stat &status)
{
	return status.st_size == static_cast<off_t>(lock_file_size) && status.st_nlink == 1;
}

// One of the previous release's size and one name may be the previous
// release's lock file, whose content a full pass can make this protocol's.
bool of_the_earlier_protocol(const struct stat &status)
{
	return status.st_size == version_at && status.st_nlink == 1;
}

// Opens the file found under the lock file's name with the status `checked`:
// check, open, confirm.
attempt open_existing(int dir_fd, const struct stat &checked)
{
	const uid_t user = effective_user();
	// 1. Check: never open what the rule does not allow (a FIFO, above all,
	//    whose opening has effects of its own).
	struct stat directory {};
	if (checked.st_uid != user && checked.st_uid != 0 && ::fstat(dir_fd, &directory) != 0)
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
	return opened(std::move(file), keeps_the_bound(confirmed),
	              of_the_earlier_protocol(confirmed));
}

attempt ended_by_error(int error)
{
	if (error == EEXIST)
		return ended(attempt_end::look_again);
	return ended(error == ENOSPC || error == EDQUOT ? attempt_end::no_room
	                                                : attempt_end::unusable);
}

// Gives a file just made under a temporary name what the lock file needs
// before it has its name: root's request gives it to the directory's owner
// (so that running the program by hand never locks the web server's user
// out); the directory's group where that group may write the directory, and
// only then the group's rights, so that it is never open to a group it could
// not be given (the maker's own, where the directory's owner is not in the
// directory's group); and its content, a bound that skips no pass.  Yields
// 0, or the error by which the file is not as the rule needs it, or has not
// its whole content (ENOSPC for a short write).
int prepare(int fd, const struct stat &directory)
{
	if (effective_user() == 0 && directory.st_uid != 0 &&
	    ::fchown(fd, directory.st_uid, directory.st_gid) != 0)
		return errno;
	struct stat made {};
	if (::fstat(fd, &made) != 0)
		return errno;
	mode_t mode = lock_file_mode(directory.st_mode);
	if ((mode & S_IRWXG) != 0 && made.st_gid != directory.st_gid &&
	    ::fchown(fd, static_cast<uid_t>(-1), directory.st_gid) != 0)
		mode = lock_file_mode(directory.st_mode & static_cast<mode_t>(~S_IWGRP));
	if ((made.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0)
		return errno;
	unsigned char content[lock_file_size];
	encode_content(sweep_bound{}, content);
	const ssize_t written =
	    retry_on_eintr([&] { return ::pwrite(fd, content, sizeof content, 0); });
	if (written < 0)
		return errno;
	return written == static_cast<ssize_t>(sizeof content) ? 0 : ENOSPC;
}

// The steps of make_lock_file(), under the name `temporary`.
attempt put_in_place(int dir_fd, const struct stat &directory, const char *temporary)
{
	// 1. A new file under a name of this process's own, open to nobody but
	//    its owner until it is prepared.
	descriptor file(open_at(dir_fd, temporary, lock_open_flags | O_CREAT | O_EXCL, 0600));
	if (!file.is_open())
		return ended_by_error(errno == EEXIST ? EIO : errno);
	// 2. Its owner, group, mode and content.
	if (const int error = prepare(file.get(), directory); error != 0) {
		(void)::unlinkat(dir_fd, temporary, 0);
		return ended_by_error(error == EEXIST ? EIO : error);
	}
	// 3. Its name, never over another file: a request that made one first
	//    wins, and this one opens that.
	if (rename_without_replacing(dir_fd, temporary, lock_file_name))
		return opened(std::move(file), true);
	const int error = errno;
	(void)::unlinkat(dir_fd, temporary, 0);
	return ended_by_error(error);
}

// Makes the lock file.  Every signal is held while the temporary exists, as
// a writer holds them around its own: only SIGKILL can leave it, and a
// later sweep removes it once it is stale.
attempt make_lock_file(int dir_fd)
{
	struct stat directory {};
	if (::fstat(dir_fd, &directory) != 0)
		return ended(attempt_end::unusable);
	char temporary[temporary_room];
	if (format_temporary_name(lock_file_name + 1, this_process_temporary(uptime_seconds()),
	                          temporary) == 0)
		return ended(attempt_end::unusable);
	sigset_t saved;
	hold_every_signal(saved);
	attempt made = put_in_place(dir_fd, directory, temporary);
	release_held_signals(saved);
	return made;
}

opened_lock_file found(lock_file_found what, attempt &tried)
{
	opened_lock_file result;
	result.found = what;
	result.file = std::move(tried.file);
	result.bound_kept = tried.bound_kept;
	result.earlier_protocol = tried.earlier_protocol;
	return result;
}

} // namespace

bool previous_lock_file_there(int dir_fd)
{
	struct stat there {};
	return ::fstatat(dir_fd, previous_lock_file_name, &there, AT_SYMLINK_NOFOLLOW) == 0 ||
	       errno != ENOENT;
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

opened_lock_file open_lock_file(int dir_fd)
{
	opened_lock_file result;
	for (unsigned i = 0; i < open_attempts; ++i) {
		struct stat checked {};
		attempt tried;
		if (::fstatat(dir_fd, lock_file_name, &checked, AT_SYMLINK_NOFOLLOW) == 0)
			tried = open_existing(dir_fd, checked);
		else if (errno == ENOENT)
			tried = make_lock_file(dir_fd);
		else
			break;
		if (tried.end == attempt_end::look_again)
			continue;
		if (tried.end == attempt_end::opened)
			result = found(lock_file_found::usable, tried);
		else if (tried.end == attempt_end::no_room)
			result = found(lock_file_found::no_room, tried);
		break;
	}
	// The one system call the previous release costs a request.
	if (result.found != lock_file_found::unusable && previous_lock_file_there(dir_fd))
		result.previous = previous_release::beside;
	return result;
}

previous_standing judge_previous_lock_file(const struct stat &file, uid_t user,
                                           const struct stat &directory)
{
	// What that release made: a regular file of one name that neither its
	// group nor others may write; it went on without a lock past anything
	// else.
	if (!S_ISREG(file.st_mode) || file.st_nlink != 1 ||
	    (file.st_mode & (S_IWGRP | S_IWOTH)) != 0)
		return previous_standing::untrusted;
	// In a directory with the sticky bit, another user's file is trusted by
	// that user's requests alone, which can neither remove nor replace this
	// user's records; this user's own went on without a lock.  Unless this
	// request is root or the directory's owner, whose sweep may remove that
	// user's records, it needs no lock there, and moves names aside.
	if ((directory.st_mode & S_ISVTX) != 0 && user != 0 && user != directory.st_uid &&
	    file.st_uid != user && file.st_uid != 0 && file.st_uid != directory.st_uid)
		return previous_standing::untrusted;
	// Trusted by every request of that release only where it is the
	// directory owner's, and nobody but the owner (and root) may write the
	// directory: a member of its group could not open the owner's file.
	return file.st_uid == directory.st_uid && (directory.st_mode & (S_IWGRP | S_IWOTH)) == 0
	           ? previous_standing::trusted
	           : previous_standing::partly_trusted;
}

previous_lock_file open_previous_lock_file(int dir_fd)
{
	// Check, open, confirm: only a file whose lock is needed is opened.
	previous_lock_file found;
	struct stat checked {};
	struct stat directory {};
	if (::fstatat(dir_fd, previous_lock_file_name, &checked, AT_SYMLINK_NOFOLLOW) != 0) {
		found.standing =
		    errno == ENOENT ? previous_standing::none : previous_standing::unopened;
		return found;
	}
	if (::fstat(dir_fd, &directory) != 0) {
		found.standing = previous_standing::unopened;
		return found;
	}
	found.standing = judge_previous_lock_file(checked, effective_user(), directory);
	if (found.standing == previous_standing::untrusted)
		return found;
	struct stat opened {};
	found.file = open_regular_at(dir_fd, previous_lock_file_name,
	                             O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
	                             AT_SYMLINK_NOFOLLOW, opened);
	if (!found.file.is_open() || !same_file(checked, opened)) {
		// Gone meanwhile: no request of that release uses it any more.
		// Anything else (not to be opened, replaced): nothing that needs
		// it is done.
		found.standing = !found.file.is_open() && errno == ENOENT
		                     ? previous_standing::none
		                     : previous_standing::unopened;
		found.file = descriptor();
	}
	return found;
}
