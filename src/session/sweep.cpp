#include "session/sweep.hpp"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/limits.hpp"
#include "common/system_calls.hpp"
#include "session/clock.hpp"
#include "session/directory_lock.hpp"
#include "session/paths.hpp"
#include "session/sweep_turn.hpp"
#include "session/temporary.hpp"
#include "session/validto.hpp"

namespace {

// Room for one batch of directory entries.  Each batch costs a system call:
// this holds about a thousand entries named by session IDs, so a directory
// of 100,000 records is listed in about a hundred calls, and a small one
// touches no more of the buffer than its one batch fills.
constexpr std::size_t listing_room = 32768;

// The layout of the kernel's struct linux_dirent64, the same on every
// processor: inode (8 bytes), offset (8), record length (2), type (1), name.
// It is read field by field, so neither the C library's declaration of
// getdents64() nor the alignment of the buffer matters.
constexpr std::size_t dirent_reclen_at = 16;
constexpr std::size_t dirent_type_at = 18;
constexpr std::size_t dirent_name_at = 19;

// Where the sweep looks.  The directory named by the prefix is listed; the
// file judged for an entry is the record path of the entry's name, which
// lies in `record_fd` under a name that begins at `name_at` of that path.
// When the prefix ends in '/' (or is empty), that file is the entry itself
// and the entry's type, as the listing gives it, can be trusted.
struct sweep_place {
	std::string_view prefix;
	int record_fd = -1;
	std::size_t name_at = 0;
	bool files_are_entries = false;
	// Set once a wait for the directory lock has run out: the deletes of the
	// rest of this run are passed over and left for a later sweep.
	bool deletes_passed_over = false;
	// The wall clock, read when the first temporary is judged (0 before).
	std::int64_t wall_now = 0;
};

// Deletes `name` if it still holds the regular file `judged`.  The check and
// the delete happen under the exclusive directory lock, which a writer holds
// shared around its rename: so a record replaced since it was read is never
// deleted for the old one's sake.  Without the lock within the request's
// bound, this and every later delete of the run are left for a later sweep.
void delete_if_unchanged(sweep_place &place, const char *name, const struct stat &judged)
{
	if (place.deletes_passed_over)
		return;
	const lock_outcome lock = lock_directory(place.record_fd, LOCK_EX);
	if (lock == lock_outcome::timed_out) {
		place.deletes_passed_over = true;
		return;
	}
	struct stat current {};
	if (::fstatat(place.record_fd, name, &current, 0) == 0 && same_file(judged, current))
		(void)::unlinkat(place.record_fd, name, 0); // A failed delete is passed over.
	if (lock == lock_outcome::locked)
		unlock_directory(place.record_fd);
}

// Removes a temporary that a writer left when it was killed between creating
// it and renaming it (SIGKILL, a power cut): one named as writers name them,
// a regular file, untouched for longer than any writer holds one.  Its age
// alone decides: the process ID in its name may belong to another PID
// namespace that shares the directory.  A young temporary is never touched.
void remove_stale_temporary(sweep_place &place, const char *entry, unsigned char type)
{
	if (!place.files_are_entries || (type != DT_REG && type != DT_UNKNOWN) ||
	    !is_temporary_name(entry))
		return;
	struct stat status {};
	if (::fstatat(place.record_fd, entry, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
	    !S_ISREG(status.st_mode))
		return;
	if (place.wall_now == 0)
		place.wall_now = wall_clock_seconds();
	if (is_older_than(status.st_mtim.tv_sec, place.wall_now, stale_temporary_seconds))
		(void)::unlinkat(place.record_fd, entry, 0);
}

// Opens the file to judge without blocking and without side effects: only a
// regular file is ever opened.  Where the listing's type cannot be trusted,
// the type is checked first (following a link, as reading does) and
// confirmed after the open, against the same file.  Yields the descriptor,
// with the file's status in `status` when it was taken, or -1.
int open_regular(const sweep_place &place, const char *name, unsigned char type,
                 struct stat &status, bool &have_status)
{
	constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
	have_status = false;
	if (type == DT_REG) {
		// The listing says it is a regular file; O_NOFOLLOW refuses a
		// link put in its place since.
		return open_at(place.record_fd, name, flags | O_NOFOLLOW);
	}
	if (type != DT_UNKNOWN && type != DT_LNK)
		return -1; // A directory, FIFO, socket or device: never a record.
	const int fd = open_regular_at(place.record_fd, name, flags, 0, status);
	have_status = fd >= 0;
	return fd;
}

void sweep_entry(sweep_place &place, const char *entry, unsigned char type, std::uint64_t now)
{
	// 1. Hidden names, "." and ".." among them, are never judged; a writer's
	//    stale temporary is removed.
	if (entry[0] == '.') {
		remove_stale_temporary(place, entry, type);
		return;
	}

	// 2. Find the file to judge.  In the common case it is the entry itself
	//    and no path is built; otherwise the listing's type is not the type
	//    of the file judged.
	const std::string_view entry_name(entry);
	const char *name = entry;
	char path[path_room];
	if (!place.files_are_entries || entry_name.size() > max_session_id_length) {
		if (session_path(place.prefix, entry_name, path) == 0)
			return;
		name = path + place.name_at;
		type = DT_UNKNOWN;
	}

	// 3. Open only a regular file.
	struct stat status {};
	bool have_status = false;
	const int fd = open_regular(place, name, type, status, have_status);
	if (fd < 0)
		return;

	// 4. One read of the window, then the judgement.
	char content[sweep_read_window];
	const ssize_t length = read_once(fd, content, sizeof content);
	if (length >= 0 &&
	    record_has_expired(std::string_view(content, static_cast<std::size_t>(length)), now) &&
	    (have_status || (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode))))
		delete_if_unchanged(place, name, status);
	(void)close_fd(fd);
}

void sweep_listing(int list_fd, sweep_place &place, std::uint64_t now)
{
	// Static rather than on the stack: only the part that a batch fills is
	// ever touched, and the stack stays small.  The program has one thread
	// and sweeps once.
	static char listing[listing_room];
	for (;;) {
		const long length = retry_on_eintr(
		    [&] { return ::syscall(SYS_getdents64, list_fd, listing, sizeof listing); });
		if (length <= 0)
			return;
		for (std::size_t at = 0; at + dirent_name_at < static_cast<std::size_t>(length);) {
			unsigned short record_length = 0;
			std::memcpy(&record_length, listing + at + dirent_reclen_at,
			            sizeof record_length);
			if (record_length == 0)
				return;
			const auto type = static_cast<unsigned char>(listing[at + dirent_type_at]);
			sweep_entry(place, listing + at + dirent_name_at, type, now);
			at += record_length;
		}
	}
}

} // namespace

void sweep_expired_sessions()
{
	// 1. Open the directory the prefix names, as it stands; an empty prefix
	//    puts records in the working directory, so that is what is listed.
	//    The prefix is the environment's own zero-terminated text or the
	//    default literal.
	sweep_place place;
	place.prefix = session_dir_prefix();
	const char *listed = place.prefix.empty() ? "." : place.prefix.data();
	const int list_fd = open_at(AT_FDCWD, listed, O_RDONLY | O_DIRECTORY);
	if (list_fd < 0)
		return;

	// 2. When the prefix does not end in '/', its record paths lie in the
	//    directory above it, under names that begin with its last component.
	place.name_at = directory_part_length(place.prefix);
	place.files_are_entries = place.name_at == place.prefix.size();
	if (place.files_are_entries) {
		place.record_fd = list_fd;
	} else {
		char directory[path_room];
		if (directory_of(place.prefix, directory))
			place.record_fd = open_directory(directory);
	}

	// 3. Take this request's turn.  Prefixes that name a directory share the
	//    turns of that directory; one without a trailing '/' judges files of
	//    its own, so it sweeps alone.
	sweep_turn turn;
	if (place.files_are_entries)
		turn = take_sweep_turn(list_fd);

	// 4. The clock is read once per pass, after the turn came: the pass
	//    begins after this request's response.  Judge every entry.
	if (turn.kind != sweep_turn_kind::covered && place.record_fd >= 0)
		sweep_listing(list_fd, place, uptime_seconds());

	// 5. Let the next request's pass begin, then close what was opened.
	end_sweep_turn(list_fd, turn);
	if (place.record_fd >= 0 && place.record_fd != list_fd)
		(void)close_fd(place.record_fd);
	(void)close_fd(list_fd);
}
