#include "session/create.hpp"

#include <cstdio> // renameat
#include <fcntl.h>
#include <unistd.h>

#include "common/signals.hpp"
#include "common/system_calls.hpp"
#include "session/clock.hpp"
#include "session/paths.hpp"
#include "session/temporary.hpp"

namespace {

// A temporary this request made: its name and the file it is.
struct temporary_file {
	char name[temporary_room];
	struct stat made;
};

// True while `name` in `dir_fd` holds the file `made`, never through a link.
bool name_holds(int dir_fd, const char *name, const struct stat &made)
{
	struct stat named {};
	return ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, made);
}

// Removes the temporary, if its name still holds the file this request made.
void remove_temporary(int dir_fd, const temporary_file &temporary)
{
	if (name_holds(dir_fd, temporary.name, temporary.made))
		(void)::unlinkat(dir_fd, temporary.name, 0);
}

// A record written by root, run by hand in the directory of the web server's
// user, goes to the directory's owner, as the lock file does, so that the
// user's sweeps and readers can read it.  Should the change fail, the record
// is still written, root's.
void give_to_the_directorys_owner(int dir_fd, int fd)
{
	struct stat directory {};
	if (effective_user() == 0 && ::fstat(dir_fd, &directory) == 0 && directory.st_uid != 0)
		(void)::fchown(fd, directory.st_uid, directory.st_gid);
}

// The earliest uptime at which what a writer puts into the directory can be
// due, that is, removed by a pass whose uptime is later: the record at its
// VALIDTO (never, for 0), and its temporary, should the writer be killed,
// once it is stale.
std::uint64_t due_of(const record_fields &fields, std::uint64_t created)
{
	const std::uint64_t validto = stored_values(fields, created).validto;
	const std::uint64_t stale = created + stale_temporary_seconds;
	return validto != 0 && validto < stale ? validto : stale;
}

// Writes the record into a new temporary beside it and renames it over the
// record's name `name` in `directory`; what it writes can be due at `due`.
// The caller holds every signal back, so the temporary is always renamed or
// removed before the process can end.
error_message replace_record(record_directory &directory, const char *name, const char *record,
                             std::size_t length, std::uint64_t created, std::uint64_t due)
{
	const int dir_fd = directory.fd.get();

	// 1. A new temporary, exclusively, under a name no other writer can have:
	//    nothing at the record path is touched yet.
	temporary_file temporary{};
	if (format_temporary_name(name, this_process_temporary(created), temporary.name) == 0)
		return create_session_failed_message;
	descriptor file(
	    open_at(dir_fd, temporary.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
	if (!file.is_open())
		return create_session_failed_message;
	if (::fstat(file.get(), &temporary.made) != 0) {
		(void)file.close();
		(void)::unlinkat(dir_fd, temporary.name, 0); // Made a moment ago, exclusively.
		return create_session_failed_message;
	}
	give_to_the_directorys_owner(dir_fd, file.get());

	// 2. The record goes out in one write; a short write is a failure (a
	//    file-size limit gives one, or EFBIG, since SIGXFSZ is blocked), and
	//    so is a close that reports a deferred write error.
	const ssize_t written = write_once(file.get(), record, length);
	const bool closed = file.close();
	if (written < 0 || static_cast<std::size_t>(written) != length || !closed) {
		remove_temporary(dir_fd, temporary);
		return write_failed_message;
	}

	// 3. Ask for the rename: the directory lock held shared, so that no
	//    sweep deletes the new record on the strength of having read the old
	//    one, and the sweep's bound no later than the time at which the
	//    record, or its temporary, can be due, so that no request skips the
	//    pass that must remove it.  Refused (the lock held by a sweep for
	//    longer than the request may wait, a lock error, a lock file this
	//    request cannot use), a sweep may be about to delete the old record,
	//    and the new one with it: the request fails and the old record
	//    stays.  Only where no request can hold the lock does the rename go
	//    ahead unguarded, as every sweep there deletes by moving names aside.
	if (directory.lock.permit_rename(due) == permit::refused) {
		remove_temporary(dir_fd, temporary);
		return create_session_failed_message;
	}

	// 4. Confirm that the temporary's name still holds the file written (a
	//    writer stopped for longer than a temporary lives has had it removed
	//    as stale), then rename it over the record.
	const bool renamed = name_holds(dir_fd, temporary.name, temporary.made) &&
	                     ::renameat(dir_fd, temporary.name, dir_fd, name) == 0;

	// 5. Let the sweeps delete again.
	directory.lock.end_rename();
	if (!renamed) {
		remove_temporary(dir_fd, temporary);
		return create_session_failed_message;
	}
	return nullptr;
}

} // namespace

error_message create_session(record_directory &directory, std::string_view session_id,
                             const record_fields &fields)
{
	// 1. Values that cannot be quoted, or a record that would not fit, are
	//    refused before anything is opened.
	char record[record_room];
	const std::uint64_t created = uptime_seconds();
	const std::size_t length = format_record(record, fields, created);
	if (length == 0)
		return create_session_failed_message;

	// 2. The record's name within its directory, which main() opened.
	char path[path_room];
	const std::size_t path_length = session_path(directory.prefix, session_id, path);
	if (path_length == 0 || !directory.fd.is_open())
		return create_session_failed_message;
	const char *name = path + directory_part_length(std::string_view(path, path_length));

	// 3. Write and rename relative to the directory, with every signal held
	//    back until the temporary is gone.
	sigset_t saved;
	hold_every_signal(saved);
	const error_message result =
	    replace_record(directory, name, record, length, created, due_of(fields, created));
	release_held_signals(saved);
	return result;
}
