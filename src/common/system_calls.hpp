// Small wrappers over the system calls that both halves of the program make,
// so that each caller checks one result and none forgets EINTR, and the one
// way the program opens a file that must be a regular one.
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

#include "common/descriptor.hpp"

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

// Opens a directory to list it and to work relative to it.  A directory that
// may be searched and written but not listed still opens, through an O_PATH
// descriptor, which works for everything but the listing.  Not open on
// failure, with errno set.
descriptor open_directory(const char *path);

// Yields `opened`, the first file a process opens, kept clear of the
// standard descriptors.  A process started with 0, 1 or 2 closed (some
// servers and supervisors close one) gets the lowest free number for its
// first file; then it is moved above them and every standard descriptor
// still closed is pointed at /dev/null, so that no file opened later takes
// their numbers and nothing written to them lands in a file of the
// program's (where /dev/null cannot be opened, a copy of the directory's
// descriptor, which cannot be written, stands in).  Costs no system call
// where the file came above them, since the lowest free number was taken:
// all three were open.  Not open where it could not be moved or the
// standard descriptors not filled.
descriptor above_standard_descriptors(descriptor opened);

// The user this process acts as, as the kernel handed it over at the start
// (AT_EUID), which the program never changes: reading it so saves the
// geteuid(2) call.
uid_t effective_user();

// Closes a descriptor that no owner holds (standard input, say) and yields
// true when the close reported no error, as descriptor::close() does.
bool close_fd(int fd);

// Opens the entry `name` of `dir_fd` to read it, as every reader of records
// does: only a regular file, never through a link (O_NOFOLLOW), never
// blocking (O_NONBLOCK), never taking a terminal.  `listed_type` is the type
// the directory listing gave (DT_REG, DT_UNKNOWN, ...; DT_UNKNOWN where none
// is known): a regular file is opened at once, anything known to be other is
// never opened, and an unknown type is checked before the open and
// confirmed after it (open_regular_at()), `status` being the file's then
// and `have_status` true.  Yields a closed descriptor with errno on failure
// (EINVAL for what is no regular file, ELOOP for a link).
descriptor open_to_read(int dir_fd, const char *name, unsigned char listed_type,
                        struct stat &status, bool &have_status);

// True when open_to_read() or a read from the start failed with `error` for
// what lay under the name, not for what this process could do: nothing
// there, a link, no regular file (or one that changed between its check and
// its open, or a FIFO or socket swapped in for the read).  Any other error
// (no permission, no descriptor left, no memory) means the file could not be
// read.
bool names_no_record(int error);

// One write(2), repeated only when interrupted before writing anything.
ssize_t write_once(int fd, const void *data, std::size_t length);

// One pread(2) from the start of the file, repeated only when interrupted
// before reading anything.  Reading at an offset fails with ESPIPE on a
// FIFO, a socket or a terminal, so whatever was swapped in under a name
// between its check and its open gives none of its data away.
ssize_t read_from_start(int fd, void *data, std::size_t length);

// Writes all of `data`, continuing after short writes.  Yields false on an
// error (EPIPE included).
bool write_all(int fd, const void *data, std::size_t length);

// Renames `from` to `to` in `dir_fd` only if `to` does not exist
// (renameat2() with RENAME_NOREPLACE, which the C libraries do not all
// declare; where the kernel or file system cannot rename so, a link under
// `to` and the removal of `from`).  Fails with EEXIST if `to` exists.
bool rename_without_replacing(int dir_fd, const char *from, const char *to);

// Exchanges the files under `a` and `b` in `dir_fd` in one step
// (renameat2() with RENAME_EXCHANGE), so that neither name is ever free.
// Fails, changing nothing, where the kernel or file system cannot.
bool exchange_names(int dir_fd, const char *a, const char *b);

// True when two statuses are of the same file.
bool same_file(const struct stat &a, const struct stat &b);

// Opens `name` in `dir_fd` only if it is a regular file, so that opening has
// no effect of its own (a FIFO, a device): check, open, confirm.  The name is
// checked with fstatat(`stat_flags`: 0 follows a link, AT_SYMLINK_NOFOLLOW
// does not), opened with `flags` (O_NONBLOCK among them, should something
// else be swapped in between), and what was opened must be the file that was
// checked.  Yields the descriptor, with the file's status in `status`, or a
// closed one with errno: ENOENT when the name is gone, EINVAL when it names
// something other than a regular file, ESTALE when it named another file by
// the time it was opened, or the error of the open itself.
descriptor open_regular_at(int dir_fd, const char *name, int flags, int stat_flags,
                           struct stat &status);
