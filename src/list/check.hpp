// session-register-list --check: what a request in the session directory
// would meet, as this process's user, told one line per problem.  It reads
// and never changes anything, and it judges by the program's own rules: the
// lock file by judge_lock_file(), a file system's locks by means_no_locks(),
// records and temporaries by their names as the sweep knows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.hpp"
#include "session/lock_file.hpp"

// What was found of the session directory.  Each fact is what the program's
// requests depend on; none is a guess at how they would fare.
struct session_directory_facts {
	bool exists = false;       // Something stands at the directory's path.
	bool is_directory = false; // And it is a directory (a link to one counts).
	bool may_write = false;    // This user may search and write it.
	bool may_list = false;     // This user may read (list) it.
	bool others_may_write = false;
	bool lock_file_there = false;
	lock_file_verdict lock_file = lock_file_verdict::usable;
	bool may_open_lock_file = true; // For reading and writing, as requests do.
	bool has_locks = true;          // False where the file system said it has none.
	bool inodes_free = true;
	bool space_free = true;
	std::uint64_t unreadable_records = 0;
	std::uint64_t unremovable_temporaries = 0;
};

// Writes one line for each problem of `facts` about the directory `path`
// ("error: ..." where requests cannot write or sweep records, "warning: ..."
// where they can, but not as they should) and yields the number of errors.
std::size_t put_problems(text_out &out, std::string_view path,
                         const session_directory_facts &facts);

// Finds the facts of the directory `path`, which holds the records, for this
// process's user.
session_directory_facts find_facts(const char *path);

// The check as the command runs it: writes its lines to standard output and
// yields 0 where requests can write and sweep records, 1 where they cannot,
// and 2 where it could not write its report.
int check_session_directory(std::string_view prefix);
