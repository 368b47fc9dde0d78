#include "session/sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "session/io.hpp"
#include "session/record.hpp"

namespace {

// Room for one batch of directory entries, as much as the C library's own
// directory reading takes.
constexpr std::size_t listing_room = 32768;

// Where the sweep looks.  The directory named by the prefix is listed; the
// file judged for an entry is the record path of the entry's name, which
// lies in `record_fd` under a name that begins at `name_at` of that path.
// When the prefix ends in '/', that file is the entry itself and the entry's
// type, as the listing gives it, can be trusted.
struct sweep_place {
	std::string_view prefix;
	int record_fd = -1;
	std::size_t name_at = 0;
	bool files_are_entries = false;
};

bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Deletes `name` if it still holds the file open as `fd`.  The check and the
// delete happen under the exclusive directory lock, which a writer holds
// shared around its rename: so a record replaced since it was read is never
// deleted for the old one's sake.  Without the lock within its bound, the
// entry is left for a later sweep.
void delete_if_unchanged(const sweep_place &place, const char *name, int fd)
{
	struct stat judged {};
	if (::fstat(fd, &judged) != 0 || !S_ISREG(judged.st_mode))
		return;
	const lock_outcome lock = lock_directory(place.record_fd, LOCK_EX);
	if (lock == lock_outcome::timed_out)
		return;
	struct stat current {};
	if (::fstatat(place.record_fd, name, &current, 0) == 0 && same_file(judged, current))
		(void)::unlinkat(place.record_fd, name, 0); // A failed delete is passed over.
	if (lock == lock_outcome::locked)
		unlock_directory(place.record_fd);
}

// Entry types that are passed over without being opened: none of them can be
// a record, and opening some of them could block or have side effects.
bool is_never_a_record(unsigned char type)
{
	return type == DT_DIR || type == DT_FIFO || type == DT_SOCK || type == DT_CHR ||
	       type == DT_BLK;
}

void sweep_entry(const sweep_place &place, const char *entry, unsigned char type, std::uint64_t now)
{
	// 1. Hidden names, "." and ".." among them, are never judged.
	if (entry[0] == '.')
		return;

	// 2. Find the file to judge.  In the common case it is the entry itself
	//    and no path is built.
	const std::string_view entry_name(entry);
	const char *name = entry;
	char path[path_room];
	const bool type_known =
	    place.files_are_entries && entry_name.size() <= max_record_name_length;
	if (!type_known) {
		if (session_path(place.prefix, entry_name, path) == 0)
			return;
		name = path + place.name_at;
		type = DT_UNKNOWN;
	}
	if (is_never_a_record(type))
		return;

	// 3. Open without blocking (a FIFO must not hang the request).  Where the
	//    listing did not say the entry is a regular file, check after opening.
	const int fd = open_at(place.record_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
	if (fd < 0)
		return;
	if (type != DT_REG) {
		struct stat status {};
		if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
			(void)close_fd(fd);
			return;
		}
	}

	// 4. One read of the window, then the judgement.
	char content[sweep_read_window];
	const ssize_t length = read_once(fd, content, sizeof content);
	if (length >= 0 &&
	    record_has_expired(std::string_view(content, static_cast<std::size_t>(length)), now))
		delete_if_unchanged(place, name, fd);
	(void)close_fd(fd);
}

void sweep_listing(int list_fd, const sweep_place &place, std::uint64_t now)
{
	// Static rather than on the stack: only the part that a batch fills is
	// ever touched, and the stack stays small.  The program has one thread
	// and sweeps once.
	alignas(struct dirent64) static char listing[listing_room];
	for (;;) {
		const ssize_t length =
		    retry_on_eintr([&] { return ::getdents64(list_fd, listing, sizeof listing); });
		if (length <= 0)
			return;
		for (ssize_t at = 0; at < length;) {
			const auto *entry = reinterpret_cast<const struct dirent64 *>(listing + at);
			sweep_entry(place, entry->d_name, entry->d_type, now);
			at += entry->d_reclen;
		}
	}
}

} // namespace

void sweep_expired_sessions()
{
	// 1. Open the directory the prefix names, as it stands.  The prefix is the
	//    environment's own zero-terminated text or the default literal.
	sweep_place place;
	place.prefix = session_dir_prefix();
	const int list_fd = open_at(AT_FDCWD, place.prefix.data(), O_RDONLY | O_DIRECTORY);
	if (list_fd < 0)
		return;

	// 2. The clock is read once per sweep.
	const std::uint64_t now = uptime_seconds();

	// 3. When the prefix does not end in '/', its record paths lie in the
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

	// 4. Judge every entry, then close what was opened.
	if (place.record_fd >= 0)
		sweep_listing(list_fd, place, now);
	if (place.record_fd >= 0 && place.record_fd != list_fd)
		(void)close_fd(place.record_fd);
	(void)close_fd(list_fd);
}
