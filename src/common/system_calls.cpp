#include "common/system_calls.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

int open_at(int dir_fd, const char *name, int flags, mode_t mode)
{
	return retry_on_eintr([&] { return ::openat(dir_fd, name, flags | O_CLOEXEC, mode); });
}

descriptor open_directory(const char *path)
{
	const int fd = open_at(AT_FDCWD, path, O_RDONLY | O_DIRECTORY);
	// Only a refused permission is worth the O_PATH attempt; other errors, such as ENOENT, go
	// straight to the caller.
	if (fd >= 0 || errno != EACCES)
		return descriptor(fd);
	return descriptor(open_at(AT_FDCWD, path, O_PATH | O_DIRECTORY));
}

descriptor open_to_read(int dir_fd, const char *name, unsigned char listed_type,
                        struct stat &status, bool &have_status)
{
	constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
	have_status = false;
	if (listed_type == DT_REG)
		return descriptor(open_at(dir_fd, name, flags)); // A link since is refused.
	// Both errors count as "no record" in names_no_record(), so a caller can tell them from a file
	// it could not read.
	if (listed_type != DT_UNKNOWN) {
		errno = listed_type == DT_LNK ? ELOOP : EINVAL;
		return descriptor();
	}
	descriptor file = open_regular_at(dir_fd, name, flags, AT_SYMLINK_NOFOLLOW, status);
	// After a failure `status` may be unfilled or describe a different file, so only an open
	// result makes it valid.
	have_status = file.is_open();
	return file;
}

uid_t effective_user()
{
	return static_cast<uid_t>(::getauxval(AT_EUID));
}

bool close_fd(int fd)
{
	// Linux has already freed the descriptor when close() reports EINTR; a retry could close an
	// unrelated file that got the same number.
	return ::close(fd) == 0 || errno == EINTR;
}

bool names_no_record(int error)
{
	return error == ENOENT || error == ELOOP || error == EINVAL || error == ESTALE ||
	       error == ENXIO || error == EISDIR || error == ESPIPE;
}

ssize_t write_once(int fd, const void *data, std::size_t length)
{
	return retry_on_eintr([&] { return ::write(fd, data, length); });
}

ssize_t read_from_start(int fd, void *data, std::size_t length)
{
	return retry_on_eintr([&] { return ::pread(fd, data, length, 0); });
}

bool write_all(int fd, const void *data, std::size_t length)
{
	const char *next = static_cast<const char *>(data);
	while (length != 0) {
		const ssize_t written = write_once(fd, next, length);
		// Zero also ends the loop, which might otherwise spin without progress. After a short
		// write of 6 bytes out of 10, `next` moves on by 6 and 4 remain.
		if (written <= 0)
			return false;
		next += written;
		length -= static_cast<std::size_t>(written);
	}
	return true;
}

bool rename_without_replacing(int dir_fd, const char *from, const char *to)
{
	constexpr unsigned rename_noreplace = 1; // RENAME_NOREPLACE of <linux/fs.h>
	if (::syscall(SYS_renameat2, dir_fd, from, dir_fd, to, rename_noreplace) == 0)
		return true;
	if (errno != EINVAL && errno != ENOSYS)
		return false;
	// A kernel or file system that cannot rename so: a new link never
	// replaces a name either.
	if (::linkat(dir_fd, from, dir_fd, to, 0) != 0)
		return false;
	(void)::unlinkat(dir_fd, from, 0);
	return true;
}

bool exchange_names(int dir_fd, const char *a, const char *b)
{
	constexpr unsigned rename_exchange = 2; // RENAME_EXCHANGE of <linux/fs.h>
	return ::syscall(SYS_renameat2, dir_fd, a, dir_fd, b, rename_exchange) == 0;
}

bool same_file(const struct stat &a, const struct stat &b)
{
	// Inode numbers are unique only within one device, so both must match.
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

descriptor open_regular_at(int dir_fd, const char *name, int flags, int stat_flags,
                           struct stat &status)
{
	// 1. Check: only a regular file is opened.
	struct stat checked {};
	if (::fstatat(dir_fd, name, &checked, stat_flags) != 0)
		return descriptor();
	if (!S_ISREG(checked.st_mode)) {
		errno = EINVAL;
		return descriptor();
	}
	// 2. Open.
	descriptor file(open_at(dir_fd, name, flags));
	if (!file.is_open())
		return file;
	// 3. Confirm that what was opened is the file that was checked.
	if (::fstat(file.get(), &status) != 0 || !same_file(checked, status)) {
		// Closing comes first because it may itself change errno, which must reach the caller as
		// ESTALE.
		file.close();
		errno = ESTALE;
	}
	return file;
}

descriptor above_standard_descriptors(descriptor opened)
{
	constexpr int first_free = STDERR_FILENO + 1;
	if (!opened.is_open() || opened.get() >= first_free)
		return opened;
	descriptor moved(::fcntl(opened.get(), F_DUPFD_CLOEXEC, first_free));
	if (!moved.is_open())
		return moved;
	(void)opened.close();
	// Each open takes the lowest free number: the standard ones first.
	// Where /dev/null cannot be opened (a bare root), a copy of the
	// directory's descriptor, opened for reading only, stands in: writing to
	// it fails.
	for (;;) {
		int filler = open_at(AT_FDCWD, "/dev/null", O_RDWR | O_NOCTTY);
		if (filler < 0)
			filler = ::fcntl(moved.get(), F_DUPFD_CLOEXEC, 0);
		if (filler < 0)
			return descriptor();
		if (filler >= first_free) {
			(void)close_fd(filler);
			break;
		}
	}
	return moved;
}
