// Small wrappers over the system calls the session store makes, so that each
// caller checks one result and none forgets EINTR.
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/types.h>

// Repeats `call` while it fails with EINTR and yields its last result.
template <typename Call> auto retry_on_eintr(Call call)
{
	for (;;) {
		auto result = call();
		if (result != -1 || errno != EINTR)
			return result;
	}
}

// Opens `name` relative to `dir_fd` (AT_FDCWD for the working directory);
// O_CLOEXEC is always added.  Yields the descriptor or -1.
int open_at(int dir_fd, const char *name, int flags, mode_t mode = 0);

// Opens a directory to work relative to it and to lock it.  A directory that
// may be searched and written but not listed still opens, through an O_PATH
// descriptor, which cannot be locked.  Yields the descriptor or -1.
int open_directory(const char *path);

// Closes a descriptor.  Linux frees the descriptor even when close() reports
// EINTR, so the call is never repeated; yields false on any error.
bool close_fd(int fd);

// One write(2), repeated only when interrupted before writing anything.
ssize_t write_once(int fd, const void *data, std::size_t length);

// One read(2), repeated only when interrupted before reading anything.
ssize_t read_once(int fd, void *data, std::size_t length);

// Writes all of `data`, continuing after short writes.  Yields false on an
// error (EPIPE included).
bool write_all(int fd, const void *data, std::size_t length);

// How an attempt to lock the record directory ended.
enum class lock_outcome {
	locked,      // Held; release it with unlock_directory().
	timed_out,   // Another process held it for longer than the bound.
	unsupported, // The file system or descriptor cannot be locked at all.
};

// Takes an advisory flock() on the record directory, shared (LOCK_SH) or
// exclusive (LOCK_EX), waiting about a second at most.  The lock is held only
// around a rename or a delete, so a longer wait means something is wrong and
// the caller goes on without it.
lock_outcome lock_directory(int dir_fd, int operation);

void unlock_directory(int dir_fd);
