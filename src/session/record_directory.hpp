// The directory that holds a request's records, opened once for the whole
// request, in main(): the writer renames into it and the sweep judges and
// deletes in it, both relative to the same descriptor and coordinated
// through the same lock file.
#pragma once

#include <string_view>

#include "common/descriptor.hpp"
#include "session/lock_file.hpp"

struct record_directory {
	std::string_view prefix; // The session directory prefix it was opened for.
	descriptor fd;           // The directory; not open when it could not be opened.
	lock_file lock;          // Its lock file.
};

// Opens the directory that holds the records of `prefix` (everything up to
// the last '/' of the prefix, or the working directory) and its lock file.
record_directory open_record_directory(std::string_view prefix);

// Leaves the directory and its lock file to the kernel to close as the
// process exits, which saves their two close(2) calls; the lock file's
// closing lets go of the request's locks.
void leave_open_at_exit(record_directory &directory);
