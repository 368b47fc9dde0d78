#include "session/create.hpp"

#include <cstdio> // renameat
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/signals.hpp"
#include "common/system_calls.hpp"
#include "session/clock.hpp"
#include "session/directory_lock.hpp"
#include "session/paths.hpp"
#include "session/temporary.hpp"

namespace {

// Creates a new temporary file for `name` in `dir_fd`, exclusively and with
// mode 0600, and leaves its name in `temporary`.
int create_temporary(int dir_fd, std::string_view name, char (&temporary)[temporary_room])
{
	const auto pid = static_cast<std::uint64_t>(::getpid());
	for (unsigned attempt = 0; attempt < temporary_attempts; ++attempt) {
		if (format_temporary_name(name, pid, attempt, temporary) == 0) {
			errno = EINVAL;
			return -1;
		}
		const int fd =
		    open_at(dir_fd, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
		if (fd >= 0 || errno != EEXIST)
			return fd;
	}
	return -1;
}

// Writes the record into a temporary beside it and renames it over the
// record path.  `dir_fd` is the directory that holds the record.  The caller
// holds the termination signals back, so the temporary is always renamed or
// removed before the process can end.
error_message replace_record(int dir_fd, const char *name, const char *record, std::size_t length)
{
	// 1. A new, exclusive temporary: nothing at the record path is touched yet.
	char temporary[temporary_room];
	const int fd = create_temporary(dir_fd, name, temporary);
	if (fd < 0)
		return create_session_failed_message;

	// 2. The record goes out in one write; a short write is a failure (a
	//    file-size limit gives one, or EFBIG, since SIGXFSZ is blocked), and
	//    so is a close that reports a deferred write error.
	const ssize_t written = write_once(fd, record, length);
	const bool closed = close_fd(fd);
	if (written < 0 || static_cast<std::size_t>(written) != length || !closed) {
		(void)::unlinkat(dir_fd, temporary, 0);
		return write_failed_message;
	}

	// 3. Rename over the record while holding the directory lock shared, so
	//    that no sweep deletes the new record on the strength of having read
	//    the old one.  When the lock is held by a sweep for longer than the
	//    request may wait, that sweep may be about to delete the old record,
	//    and the new one with it: the request fails and the old record stays.
	//    Where the directory cannot be locked at all (a file system without
	//    flock(), or a directory this user may write but not list), the
	//    rename goes ahead unguarded, as the deletes of a sweep there do.
	const lock_outcome lock = lock_directory(dir_fd, LOCK_SH);
	if (lock == lock_outcome::timed_out) {
		(void)::unlinkat(dir_fd, temporary, 0);
		return create_session_failed_message;
	}
	const bool renamed = ::renameat(dir_fd, temporary, dir_fd, name) == 0;
	if (lock == lock_outcome::locked)
		unlock_directory(dir_fd);
	if (!renamed) {
		(void)::unlinkat(dir_fd, temporary, 0);
		return create_session_failed_message;
	}
	return nullptr;
}

} // namespace

error_message create_session(std::string_view session_id, const record_fields &fields)
{
	// 1. Values that cannot be quoted, or a record that would not fit, are
	//    refused before anything is opened.
	char record[record_room];
	const std::size_t length = format_record(record, fields, uptime_seconds());
	if (length == 0)
		return create_session_failed_message;

	// 2. Split the record path into its directory and the name within it.
	char path[path_room];
	const std::size_t path_length = session_path(session_dir_prefix(), session_id, path);
	if (path_length == 0)
		return create_session_failed_message;
	const std::string_view record_path(path, path_length);
	char directory[path_room];
	if (!directory_of(record_path, directory))
		return create_session_failed_message;
	const std::size_t name_at = directory_part_length(record_path);

	// 3. Write and rename relative to the directory, so that the temporary
	//    and the record are certain to lie in the same place, with the
	//    signals that end a CGI program held back until the temporary is gone.
	const int dir_fd = open_directory(directory);
	if (dir_fd < 0)
		return create_session_failed_message;
	sigset_t saved;
	hold_termination_signals(saved);
	const error_message result = replace_record(dir_fd, path + name_at, record, length);
	release_termination_signals(saved);
	(void)close_fd(dir_fd);
	return result;
}
