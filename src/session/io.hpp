// Small wrappers over the system calls the session store makes, so that each
// caller checks one result and none forgets EINTR.
#pragma once

#include <cerrno>
#include <csignal>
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

// Closes a descriptor and yields true when the close reported no error.
// Linux frees the descriptor even when close() fails with EINTR, so the call
// is never repeated; EINTR counts as success (the file was closed), every
// other error, such as a deferred write error, as failure.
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
// exclusive (LOCK_EX).  The lock is held only around a rename or a delete,
// so a long wait means that some other process holds it, and the caller goes
// on without it.  All the waits of one process draw on one budget of about a
// second: once it is spent, every later attempt fails at once with
// timed_out unless the lock is free, so a request waits about a second in
// all, however many records it touches.
lock_outcome lock_directory(int dir_fd, int operation);

void unlock_directory(int dir_fd);

// The signals by which a web server ends a CGI program (SIGTERM, SIGHUP,
// SIGINT) are held back while a temporary file exists, so that none of them
// can end the process before the temporary is renamed or removed.
// hold_termination_signals() blocks them and leaves the previous signal mask
// in `saved`; release_termination_signals() restores it, and a signal that
// arrived meanwhile then takes its effect.
void hold_termination_signals(sigset_t &saved);
void release_termination_signals(const sigset_t &saved);
