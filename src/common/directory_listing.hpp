// Listing a directory straight from the kernel, batch by batch, into one
// buffer that stays: no allocation, one system call per batch.
#pragma once

#include <cstddef>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/system_calls.hpp"

// Room for one batch of directory entries.  This holds about a thousand
// entries named by session IDs, so a directory of 100,000 records is listed
// in about a hundred calls, and a small one touches no more of the buffer
// than its one batch fills.
inline constexpr std::size_t listing_room = 32768;

// The layout of the kernel's struct linux_dirent64, the same on every
// processor: inode (8 bytes), offset (8), record length (2), type (1), name.
// It is read field by field, so neither the C library's declaration of
// getdents64() nor the alignment of the buffer matters.
inline constexpr std::size_t dirent_reclen_at = 16;
inline constexpr std::size_t dirent_type_at = 18;
inline constexpr std::size_t dirent_name_at = 19;

// Calls `visit(name, type)` for each entry of the directory open at `fd`,
// "." and ".." included, in the order the listing gives them, with the type
// as a DT_ constant (DT_UNKNOWN where the file system does not tell), until
// the listing ends or `visit` yields false.  Yields false when listing
// failed.
template <typename Visit> bool list_directory(int fd, Visit visit)
{
	// Static rather than on the stack: only the part that a batch fills is
	// ever touched, and the stack stays small.  The programs have one
	// thread.  It is zeroed, not initialized by anything that runs.
	// NOLINTNEXTLINE(bugprone-dynamic-static-initializers)
	static char listing[listing_room];
	for (;;) {
		const long length = retry_on_eintr(
		    [&] { return ::syscall(SYS_getdents64, fd, listing, sizeof listing); });
		if (length <= 0)
			return length == 0;
		for (std::size_t at = 0; at + dirent_name_at < static_cast<std::size_t>(length);) {
			unsigned short record_length = 0;
			std::memcpy(&record_length, listing + at + dirent_reclen_at,
			            sizeof record_length);
			if (record_length == 0)
				return false;
			const auto type = static_cast<unsigned char>(listing[at + dirent_type_at]);
			if (!visit(static_cast<const char *>(listing + at + dirent_name_at), type))
				return true;
			at += record_length;
		}
	}
}
