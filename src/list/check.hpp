// session-register-list --check: what a request in the session directory
// would meet, as the user that requests run as, told one line per fact.  It
// reads and never changes anything, and it judges by the program's own
// rules: the lock file by judge_lock_file(), a file system's locks by
// means_no_locks(), records and temporaries by their names as the sweep
// knows them, and every permission by the user's own uid and groups as the
// kernel weighs them, never by what the process that runs the check may do.
//
// The judging and the wording are pure functions over the facts found
// (below, in check.cpp); finding the facts is the system calls' part
// (check_facts.cpp).  Every line it prints is listed in
// session-register-list(1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

#include "common/text.hpp"
#include "session/byte_locks.hpp"
#include "session/lock_file_open.hpp"

// The user that a request runs as, as the kernel judges its access: its
// uid, its primary group and its supplementary groups.
struct principal {
	uid_t uid = 0;
	gid_t gid = 0;
	const gid_t *groups = nullptr; // May hold the primary group too.
	std::size_t group_count = 0;
};

// The access a request asks of a file, as access(2) names the bits: R_OK,
// W_OK, X_OK, joined.
using access_mode = int;

// True when the permission bits of `file` grant `who` all of `mode`: for
// the file's owner its owner's bits alone, for a member of its group the
// group's bits alone, for anybody else the others' bits.  Root may read and
// write anything, and search (or run) what anybody may search, every
// directory included.  Access control lists are not read.
bool may_access(const struct stat &file, const principal &who, access_mode mode);

// True when `who`, who may write the directory of status `directory`, may
// also remove a name of `owner` from it: in a directory with the sticky bit
// only the name's owner, the directory's and root may.
bool may_remove(const struct stat &directory, uid_t owner, const principal &who);

// The user that a tmpfiles.d file names for the session directory: the
// user field of its first line of type D (or d), as the package's
// postinst reads it; "-" or no field is root, as systemd-tmpfiles has it.
// False when no such line is there.
bool tmpfiles_user(std::string_view file, std::string_view &user);

// The user database as /etc/passwd and /etc/group hold it, read by the
// check itself (the C library's readers bring buffered files and a cache
// daemon's client along; the users a web server runs as are local).
// passwd_by_name() finds the entry of `name` (its uid and primary group),
// passwd_by_uid() the name of `uid`; groups_of() writes the groups of
// `name` (`primary` first, then each group that lists it as a member) into
// `groups`, at most `room` of them, and yields how many, or room + 1 where
// there are more.
bool passwd_by_name(std::string_view passwd, std::string_view name, uid_t &uid, gid_t &gid);
bool passwd_by_uid(std::string_view passwd, uid_t uid, std::string_view &name);
std::size_t groups_of(std::string_view group, std::string_view name, gid_t primary, gid_t *groups,
                      std::size_t room);

// What /etc/default/session-register says of SESSION_USER: the shell
// assignments the package's init script sources, of a plain word or a
// quoted text (export before it, a comment after it); the last one counts.
enum class defaults_said { nothing, user, unreadable };
defaults_said defaults_user(std::string_view file, std::string_view &user);

// Where the judged user came from, for the report's first line.
enum class user_source {
	option,          // --user NAME.
	tmpfiles,        // The tmpfiles.d entry in force, where systemd runs.
	defaults_file,   // /etc/default/session-register, which the init script reads.
	package_default, // Neither names one: the package's own, www-data.
	caller,          // The user that runs the check, who is not root.
};

// What the report is about: the prefix as given, the directory that holds
// its records and the one its sweeps list (the same but for a prefix
// without a trailing '/'), each shown with a trailing '/', and the user.
struct check_subject {
	std::string_view prefix;
	std::string_view directory;
	std::string_view listed;
	std::string_view user_name;
	principal user;
	user_source source = user_source::option;
	std::string_view source_file; // For tmpfiles and defaults_file.
};

// How the way to the directory went, each folder looked up in as the user.
enum class way_to_directory {
	open,            // Every folder above may be searched.
	not_searchable,  // `way_stop` is a folder the user may not search.
	missing,         // `way_stop` does not exist.
	not_a_directory, // `way_stop` is there but no directory.
};

// What was found of one directory of the prefix: the records' or the
// listed one.  Each fact is what the program's requests depend on; none is
// a guess at how they would fare.
struct directory_facts {
	way_to_directory way = way_to_directory::open;
	std::string_view way_stop; // A folder, shown with a trailing '/', or a file.
	bool may_write = false;    // The user may search and write it.
	bool may_list = false;     // The user may read (list) it.
};

// What was found of the session directory, where `records.way` is open.
struct session_directory_facts {
	directory_facts records_directory;
	directory_facts listed_directory; // The same but for a prefix without '/'.
	bool read_only = false;           // Its file system is mounted read-only.
	bool others_may_write = false;
	mode_t mode = 0; // The directory's, for the mode of a new lock file.
	bool lock_file_there = false;
	lock_file_verdict lock_file = lock_file_verdict::usable;
	bool may_open_lock_file = true; // For reading and writing, as requests do.
	bool earlier_lock_file = false; // Something under 1.3.0's lock file's name.
	bool has_locks = true;          // False where the file system said it has none.
	bool room_known = false;        // Its file system's counts were read.
	std::uint64_t inodes_total = 0; // 0 where it counts none, and has no limit.
	std::uint64_t inodes_free = 0;  // For the user, as statvfs(3) has it.
	std::uint64_t kib_total = 0;
	std::uint64_t kib_free = 0;
	std::uint64_t records = 0; // Regular files under session IDs.
	std::uint64_t expired = 0; // Of those, the ones the next sweep removes.
	std::uint64_t unreadable_records = 0;
	std::uint64_t unremovable_temporaries = 0;
};

// Writes the report of `facts` about `subject`: a first line that names the
// directory and the user ("check: ..."), one line for each problem
// ("error: ..." where requests cannot write or sweep records, "warning: ..."
// where they can, but not as they should), the counts ("info: ..."), and
// "ok: ..." where there is no error.  Yields the number of errors.
std::size_t put_report(text_out &out, const check_subject &subject,
                       const session_directory_facts &facts);

// The check as the command runs it: for the user named `user_name` (empty:
// as the package configured, or the caller where that is not root), in the
// session directory of `prefix`.  Writes its lines to standard output and
// yields 0 where requests can write and sweep records, 1 where they cannot,
// and 2 where it could not judge or write its report (a message on
// standard error says why).
int check_session_directory(std::string_view prefix, std::string_view user_name);
