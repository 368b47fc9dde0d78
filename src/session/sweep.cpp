#include "session/sweep.hpp"

#include <cstdio> // renameat
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/directory_listing.hpp"
#include "common/limits.hpp"
#include "common/signals.hpp"
#include "common/system_calls.hpp"
#include "session/clock.hpp"
#include "session/paths.hpp"
#include "session/temporary.hpp"
#include "session/validto.hpp"

namespace {

// One pass over a listing.  The directory `list_fd` is listed; the file
// judged for an entry is the record path of the entry's name, which lies in
// `record_fd` under a name that begins at `name_at` of that path.  When the
// prefix names the listed directory itself, that file is the entry, and the
// entry's type as the listing gives it is the type of the file judged.
struct sweep_pass {
	int list_fd = -1;
	int record_fd = -1;
	lock_file *lock = nullptr; // The record directory's, for the directory lock.
	std::string_view prefix;
	std::size_t name_at = 0;
	bool entries_are_records = false;
	std::uint64_t now = 0;
	// Set once the directory lock was not had: the deletes of the rest of
	// this pass are passed over and left for a later sweep.
	bool deletes_passed_over = false;
	// Set once the lock file had to be closed: the pass ends.
	bool ended = false;
	// The earliest uptime at which something this pass kept (a record, a
	// temporary) can be due, and whether it judged every entry: one it could
	// not read may be due at any time.
	std::uint64_t due = UINT64_MAX;
	bool judged_all = true;
};

// Notes that something the pass kept can be due at `due`.
void keep_due(sweep_pass &pass, std::uint64_t due)
{
	if (due < pass.due)
		pass.due = due;
}

// The later of two statuses' times of last write: which of two records was
// written last.  File times are on the wall clock, which may be set
// meanwhile; only a record put back by mistake is judged by them.
bool written_later(const struct stat &a, const struct stat &b)
{
	return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec > b.st_mtim.tv_sec
	                                            : a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

// Puts `moved`, a record that a sweep moved aside to `aside` though it was not
// the one it judged, back under `name`, never over a record written later:
// without replacing a name, or, where nothing can refuse to, once the name is
// seen free; where the name is taken, by exchanging the two while the one
// aside is the later.  What is left aside at the end is removed.  Why:
// docs/design.md, "Deleting where no request can hold the lock".
void put_back(int dir_fd, const char *aside, const char *name, struct stat moved)
{
	constexpr unsigned most_exchanges = 3;
	if (rename_without_replacing(dir_fd, aside, name))
		return;
	if (errno != EEXIST) {
		struct stat there {};
		if (::fstatat(dir_fd, name, &there, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
			(void)::renameat(dir_fd, aside, dir_fd, name);
		return;
	}
	for (unsigned i = 0; i < most_exchanges; ++i) {
		struct stat there {};
		if (::fstatat(dir_fd, name, &there, AT_SYMLINK_NOFOLLOW) != 0 ||
		    !written_later(moved, there) || !exchange_names(dir_fd, aside, name))
			break;
		// What is aside now came under the name after the look.
		if (::fstatat(dir_fd, aside, &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
		    !written_later(moved, there))
			break;
	}
	(void)::unlinkat(dir_fd, aside, 0);
}

// Deletes `name` in `dir_fd` if it holds the file `judged`, where no request
// can hold the directory lock: the name is moved aside to a temporary name
// of this process's own, what was moved is removed only if it is the file
// judged, and anything else goes back (put_back()), every signal held
// meanwhile.  Why no refresh is lost so: docs/design.md, "Deleting where no
// request can hold the lock".  Yields true when the judged file was removed.
bool remove_by_moving_aside(int dir_fd, const char *name, const struct stat &judged)
{
	// A name that no longer holds the judged file is left as it is: a writer
	// replaced it, and only what came in the moment since is ever moved.
	char aside[temporary_room];
	struct stat current {};
	if (format_temporary_name(name, this_process_temporary(uptime_seconds()), aside) == 0 ||
	    ::fstatat(dir_fd, name, &current, AT_SYMLINK_NOFOLLOW) != 0 ||
	    !same_file(current, judged))
		return false;
	sigset_t saved;
	hold_every_signal(saved);
	bool removed = false;
	struct stat moved {};
	if (::renameat(dir_fd, name, dir_fd, aside) == 0 &&
	    ::fstatat(dir_fd, aside, &moved, AT_SYMLINK_NOFOLLOW) == 0) {
		if (same_file(moved, judged))
			removed = ::unlinkat(dir_fd, aside, 0) == 0;
		else
			put_back(dir_fd, aside, name, moved);
	}
	release_held_signals(saved);
	return removed;
}

// Deletes `name` if it still holds the file `judged`.  The check and the
// delete happen under the exclusive directory lock, which a writer holds
// shared around its rename: so a record replaced since it was read is never
// deleted for the old one's sake.  Where no request can hold the lock, or a
// writer of the previous release may rename without it, the name is moved
// aside and confirmed instead; where this request cannot hold it,
// this and every later delete of the pass are left for a later sweep.
// Yields true when the judged file was removed.
bool delete_if_unchanged(sweep_pass &pass, const char *name, const struct stat &judged)
{
	if (pass.deletes_passed_over)
		return false;
	struct stat current {};
	bool deleted = false;
	switch (pass.lock->permit_delete()) {
	case permit::guarded:
		deleted = ::fstatat(pass.record_fd, name, &current, AT_SYMLINK_NOFOLLOW) == 0 &&
		          same_file(judged, current) &&
		          ::unlinkat(pass.record_fd, name, 0) == 0; // A failure is passed over.
		break;
	case permit::unguarded:
		deleted = remove_by_moving_aside(pass.record_fd, name, judged);
		break;
	case permit::refused:
		pass.deletes_passed_over = true;
		return false;
	}
	pass.lock->end_delete(deleted);
	// A lock file the kernel would not let go of is closed, which lets go of
	// the running turn as well, so the pass may not go on beside the next.
	if (pass.lock->current() == lock_file::state::unusable)
		pass.ended = true;
	return deleted;
}

// Removes a temporary that a writer left when it was killed between creating
// it and renaming it (SIGKILL, a power cut): one named as writers name them,
// a regular file, made longer ago on the uptime clock than any writer holds
// one.  The clock is read again for it, since a temporary listed late in a
// long pass may be younger than the pass.  One that is kept is due once it
// is stale.
void remove_stale_temporary(sweep_pass &pass, const char *entry, unsigned char type)
{
	std::uint64_t created = 0;
	if (!pass.entries_are_records || (type != DT_REG && type != DT_UNKNOWN) ||
	    !parse_temporary_name(entry, created))
		return;
	if (!temporary_is_stale(created, uptime_seconds())) {
		keep_due(pass, created + stale_temporary_seconds);
		return;
	}
	struct stat status {};
	if (type == DT_UNKNOWN &&
	    (::fstatat(pass.record_fd, entry, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
	     !S_ISREG(status.st_mode)))
		return;
	if (::unlinkat(pass.record_fd, entry, 0) != 0 && errno != ENOENT)
		keep_due(pass, 0); // Still there, and due.
}

void sweep_entry(sweep_pass &pass, const char *entry, unsigned char type)
{
	// 1. Hidden names, "." and ".." and the lock file among them, are never
	//    judged; a writer's stale temporary is removed.
	if (entry[0] == '.') {
		remove_stale_temporary(pass, entry, type);
		return;
	}

	// 2. Find the file to judge.  In the common case it is the entry itself
	//    and no path is built; otherwise the listing's type is not the type
	//    of the file judged.
	const std::string_view entry_name(entry);
	const char *name = entry;
	char path[path_room];
	if (!pass.entries_are_records || entry_name.size() > max_session_id_length) {
		if (session_path(pass.prefix, entry_name, path) == 0)
			return;
		name = path + pass.name_at;
		type = DT_UNKNOWN;
	}

	// 3. Open only a regular file, never through a link: a link is no
	//    record, whatever it points at.
	struct stat status {};
	bool have_status = false;
	const descriptor file = open_to_read(pass.record_fd, name, type, status, have_status);
	if (!file.is_open()) {
		if (!names_no_record(errno))
			pass.judged_all = false;
		return;
	}

	// 4. One read of the window, at the start of the file: anything else
	//    swapped in meanwhile (a FIFO, a socket) cannot be read so, and
	//    gives none of its data away.
	char content[sweep_read_window];
	const ssize_t length = read_from_start(file.get(), content, sizeof content);
	if (length < 0) {
		if (!names_no_record(errno))
			pass.judged_all = false;
		return;
	}

	// 5. The judgement; a file is deleted only as the regular file it was
	//    confirmed to be.  What is kept is due at its VALIDTO.
	const std::uint64_t validto =
	    record_validto(std::string_view(content, static_cast<std::size_t>(length)));
	if (validto == 0)
		return; // Never due.
	if (pass.now > validto &&
	    (have_status || (::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode))) &&
	    delete_if_unchanged(pass, name, status))
		return;
	keep_due(pass, validto);
}

void sweep_listing(sweep_pass &pass)
{
	if (!list_directory(pass.list_fd, [&](const char *entry, unsigned char type) {
		    sweep_entry(pass, entry, type);
		    return !pass.ended;
	    }))
		pass.judged_all = false;
}

// The common case: the prefix names the directory itself (it ends in '/', or
// is empty for the working directory), which holds the records and is
// listed.  Passes take turns through the lock file.
void sweep_record_directory(record_directory &directory)
{
	// 1. Take this request's turn, or leave the sweep to another, or to none
	//    where nothing can be due.
	if (directory.lock.take_sweep_turn() == sweep_turn::skip)
		return;

	// 2. The clock is read once per pass, after the turn came: the pass
	//    begins after this request's response.  Judge every entry.  The
	//    writer never listed the descriptor, so the listing starts at the
	//    top.
	const std::uint64_t began_ns = uptime_nanoseconds();
	sweep_pass pass;
	pass.list_fd = directory.fd.get();
	pass.record_fd = directory.fd.get();
	pass.lock = &directory.lock;
	pass.prefix = directory.prefix;
	pass.name_at = directory.prefix.size();
	pass.entries_are_records = true;
	pass.now = seconds_of(began_ns);
	sweep_listing(pass);

	// 3. What the pass kept says when the next pass is needed.  The pass ends
	//    with the process, which lets go of the running turn: the next
	//    request's pass begins.
	directory.lock.end_pass(pass.due, pass.judged_all && !pass.ended, began_ns);
}

// A prefix without a trailing '/', such as /tmp/s: its records (/tmp/sabc)
// lie in the directory above it, and the sweep lists /tmp/s/, judging for
// each entry E there the record /tmp/sE, without turns; its deletes take the
// directory lock of the records' directory, whose temporaries stay.  Why:
// docs/design.md, "A prefix without a trailing /".
void sweep_beside_the_prefix(record_directory &directory)
{
	const std::string_view prefix = directory.prefix;
	// The prefix is the environment's own zero-terminated text.
	const descriptor listed(open_at(AT_FDCWD, prefix.data(), O_RDONLY | O_DIRECTORY));
	if (!listed.is_open())
		return;
	sweep_pass pass;
	pass.list_fd = listed.get();
	pass.record_fd = directory.fd.get();
	pass.lock = &directory.lock;
	pass.prefix = prefix;
	pass.name_at = directory_part_length(prefix);
	pass.now = uptime_seconds();
	sweep_listing(pass);
}

} // namespace

void sweep_expired_sessions(record_directory &directory)
{
	if (!directory.fd.is_open())
		return;
	if (directory_part_length(directory.prefix) == directory.prefix.size())
		sweep_record_directory(directory);
	else
		sweep_beside_the_prefix(directory);
}
