#include "list/check.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "common/descriptor.hpp"
#include "common/directory_listing.hpp"
#include "common/messages.hpp"
#include "common/system_calls.hpp"
#include "request/handler.hpp"
#include "session/paths.hpp"
#include "session/temporary.hpp"

namespace {

constexpr int can_succeed = 0;
constexpr int cannot_succeed = 1;
constexpr int cannot_report = 2;

// A line of the report: its level, then the parts of its text.
void put_line(text_out &out, std::string_view level, std::string_view path, std::string_view what)
{
	put_text(out, level);
	put_text(out, path);
	put_text(out, what);
	put_text(out, "\n");
}

void put_error(text_out &out, std::string_view path, std::string_view what)
{
	put_line(out, "error: ", path, what);
}

void put_warning(text_out &out, std::string_view path, std::string_view what)
{
	put_line(out, "warning: ", path, what);
}

void put_count(text_out &out, std::string_view path, std::uint64_t count, std::string_view what)
{
	put_text(out, "warning: ");
	put_text(out, path);
	put_text(out, ": ");
	put_decimal(out, count);
	put_text(out, what);
	put_text(out, "\n");
}

// Writes the path of `name` in the directory `path`.
void put_path_of(text_out &out, std::string_view path, std::string_view name)
{
	put_text(out, path);
	if (!path.empty() && path.back() != '/')
		put_text(out, "/");
	put_text(out, name);
}

// What the rule's verdict on the lock file means for a request.
std::string_view verdict_text(lock_file_verdict verdict)
{
	switch (verdict) {
	case lock_file_verdict::usable:
		break;
	case lock_file_verdict::not_a_regular_file:
		return " is not a regular file";
	case lock_file_verdict::open_to_others:
		return " may be opened by users outside its owner and group";
	case lock_file_verdict::someone_elses:
		return " belongs to another user, who may replace it in this directory with the "
		       "sticky "
		       "bit";
	}
	return "";
}

// True when this user may open the entry `name` of `dir_fd` as `mode` asks
// (R_OK, W_OK, X_OK), never through a link.
bool may(int dir_fd, const char *name, int mode)
{
	return ::faccessat(dir_fd, name, mode, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

// True when this user may remove a name that `owner` owns from the directory
// `directory`, which it may write: in a directory with the sticky bit, only
// the name's owner, the directory's and root may.
bool may_remove(const struct stat &directory, uid_t owner)
{
	const uid_t user = effective_user();
	return (directory.st_mode & S_ISVTX) == 0 || user == 0 || user == owner ||
	       user == directory.st_uid;
}

// Counts the records this user may not read and the temporaries it may not
// remove, as the sweep would meet them.
void count_what_the_sweep_cannot_do(int dir_fd, const struct stat &directory,
                                    session_directory_facts &facts)
{
	(void)list_directory(dir_fd, [&](const char *entry, unsigned char type) {
		std::uint64_t created = 0;
		const bool record = is_valid_session_id(entry);
		const bool temporary = !record && parse_temporary_name(entry, created);
		if (!record && !temporary)
			return true;
		struct stat status {};
		if ((type != DT_REG && type != DT_UNKNOWN) ||
		    ::fstatat(dir_fd, entry, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
		    !S_ISREG(status.st_mode))
			return true;
		if (record && !may(dir_fd, entry, R_OK))
			++facts.unreadable_records;
		if (temporary && (!facts.may_write || !may_remove(directory, status.st_uid)))
			++facts.unremovable_temporaries;
		return true;
	});
}

void find_lock_file_facts(int dir_fd, const struct stat &directory, session_directory_facts &facts)
{
	struct stat status {};
	facts.lock_file_there =
	    ::fstatat(dir_fd, lock_file_name, &status, AT_SYMLINK_NOFOLLOW) == 0;
	if (!facts.lock_file_there) {
		facts.has_locks = has_locks(dir_fd);
		return;
	}
	facts.lock_file = judge_lock_file(status, effective_user(), directory);
	if (facts.lock_file != lock_file_verdict::usable)
		return;
	facts.may_open_lock_file = may(dir_fd, lock_file_name, R_OK | W_OK);
	// Opened for reading only, which a regular file allows without effect.
	const descriptor file(open_at(dir_fd, lock_file_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
	facts.has_locks = has_locks(file.is_open() ? file.get() : dir_fd);
}

} // namespace

session_directory_facts find_facts(const char *path)
{
	session_directory_facts facts;
	struct stat directory {};
	const bool found = ::stat(path, &directory) == 0;
	// A file where a directory of the path should be is no directory either.
	facts.exists = found || errno != ENOENT;
	facts.is_directory = found && S_ISDIR(directory.st_mode);
	if (!facts.is_directory)
		return facts;
	facts.may_write = ::faccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) == 0;
	facts.may_list = ::faccessat(AT_FDCWD, path, R_OK | X_OK, AT_EACCESS) == 0;
	facts.others_may_write = (directory.st_mode & S_IWOTH) != 0;
	struct statvfs room {};
	if (::statvfs(path, &room) == 0) {
		// A file system that counts no inodes at all (f_files 0) has no limit.
		facts.inodes_free = room.f_files == 0 || room.f_favail > 0;
		facts.space_free = room.f_bavail > 0;
	}
	const descriptor listed(open_at(AT_FDCWD, path, O_RDONLY | O_DIRECTORY));
	if (!listed.is_open())
		return facts;
	find_lock_file_facts(listed.get(), directory, facts);
	count_what_the_sweep_cannot_do(listed.get(), directory, facts);
	return facts;
}

std::size_t put_problems(text_out &out, std::string_view path, const session_directory_facts &facts)
{
	std::size_t errors = 0;
	if (!facts.exists || !facts.is_directory) {
		put_error(out, path,
		          facts.exists
		              ? " is not a directory: every request answers \"ERROR: Failed "
		                "to create session\""
		              : " does not exist: every request answers \"ERROR: Failed to "
		                "create session\"");
		return 1;
	}
	// What makes requests fail, each with what they meet then.
	const struct {
		bool found;
		std::string_view what;
	} failing[] = {
	    {!facts.may_write, ": this user may not write it: every request answers \"ERROR: "
	                       "Failed to create session\", and nothing is swept"},
	    {!facts.may_list, ": this user may not list it: expired records are never swept"},
	    {!facts.inodes_free, ": its file system has no free inodes: requests answer "
	                         "\"ERROR: Failed to create session\""},
	    {!facts.space_free, ": its file system has no free space: requests answer \"ERROR: "
	                        "Failed to write sessioninfo\""},
	};
	for (const auto &problem : failing) {
		if (problem.found) {
			put_error(out, path, problem.what);
			++errors;
		}
	}
	if (facts.lock_file_there &&
	    (facts.lock_file != lock_file_verdict::usable || !facts.may_open_lock_file)) {
		put_text(out, "error: ");
		put_path_of(out, path, lock_file_name);
		put_text(out, facts.lock_file != lock_file_verdict::usable
		                  ? verdict_text(facts.lock_file)
		                  : " may not be opened by this user");
		put_text(out, ": requests change nothing there (writers answer \"ERROR: Failed to "
		              "create session\") until it is given to the directory's owner or "
		              "removed\n");
		++errors;
	}
	if (facts.others_may_write)
		put_warning(out, path,
		            ": other users may write it, and so refuse every request service by "
		            "putting a file under the lock file's name first");
	if (!facts.has_locks)
		put_warning(out, path,
		            ": its file system has no locks: requests go unguarded (writers rename "
		            "without the lock, sweeps move names aside before removing them)");
	if (facts.unreadable_records != 0)
		put_count(out, path, facts.unreadable_records,
		          " records this user may not read, which its sweeps never remove");
	if (facts.unremovable_temporaries != 0)
		put_count(out, path, facts.unremovable_temporaries,
		          " temporaries this user may not remove, which stay once stale");
	return errors;
}

int check_session_directory(std::string_view prefix)
{
	char path[path_room];
	if (!directory_of(prefix, path))
		return cannot_succeed;
	const std::string_view shown(path);
	const session_directory_facts facts = find_facts(path);
	char report[4 * path_room];
	text_out out = text_into(report);
	const std::size_t errors = put_problems(out, shown, facts);
	if (errors == 0 && out.at == report) {
		put_text(out, "ok: ");
		put_text(out, shown);
		put_text(out, ": requests of this user can write and sweep records\n");
	}
	if (out.overflowed ||
	    !write_all(STDOUT_FILENO, report, static_cast<std::size_t>(out.at - report)))
		return cannot_report;
	return errors == 0 ? can_succeed : cannot_succeed;
}
