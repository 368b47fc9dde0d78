#include "common/system_calls.hpp"

#include <fcntl.h>
#include <unistd.h>

int open_at(int dir_fd, const char *name, int flags, mode_t mode)
{
	return retry_on_eintr([&] { return ::openat(dir_fd, name, flags | O_CLOEXEC, mode); });
}

int open_directory(const char *path)
{
	const int fd = open_at(AT_FDCWD, path, O_RDONLY | O_DIRECTORY);
	if (fd >= 0 || errno != EACCES)
		return fd;
	return open_at(AT_FDCWD, path, O_PATH | O_DIRECTORY);
}

bool close_fd(int fd)
{
	return ::close(fd) == 0 || errno == EINTR;
}

ssize_t write_once(int fd, const void *data, std::size_t length)
{
	return retry_on_eintr([&] { return ::write(fd, data, length); });
}

ssize_t read_once(int fd, void *data, std::size_t length)
{
	return retry_on_eintr([&] { return ::read(fd, data, length); });
}

bool write_all(int fd, const void *data, std::size_t length)
{
	const char *next = static_cast<const char *>(data);
	while (length != 0) {
		const ssize_t written = write_once(fd, next, length);
		if (written <= 0)
			return false;
		next += written;
		length -= static_cast<std::size_t>(written);
	}
	return true;
}

bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int open_regular_at(int dir_fd, const char *name, int flags, int stat_flags, struct stat &status)
{
	// 1. Check: only a regular file is opened.
	struct stat checked {};
	if (::fstatat(dir_fd, name, &checked, stat_flags) != 0)
		return -1;
	if (!S_ISREG(checked.st_mode)) {
		errno = EINVAL;
		return -1;
	}
	// 2. Open.
	const int fd = open_at(dir_fd, name, flags);
	if (fd < 0)
		return -1;
	// 3. Confirm that what was opened is the file that was checked.
	if (::fstat(fd, &status) != 0 || !same_file(checked, status)) {
		(void)close_fd(fd);
		errno = ESTALE;
		return -1;
	}
	return fd;
}
