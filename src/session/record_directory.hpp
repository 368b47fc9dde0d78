// The directory that holds a request's records, opened once for the whole
// request: the writer renames into it and the sweep judges and deletes in
// it, both relative to the same descriptor and coordinated through the same
// lock file.
#pragma once

#include <string_view>

#include "common/descriptor.hpp"
#include "session/lock_file.hpp"

struct record_directory {
	descriptor fd;  // The directory, once opened.
	lock_file lock; // Its lock file, once the directory is open.
	bool tried = false;
};

// Opens, the first time it is called, the directory that holds the records
// of `prefix` (everything up to the last '/' of the prefix, or the working
// directory) and its lock file.  Yields true when the directory is open.
bool open_record_directory(std::string_view prefix, record_directory &directory);
