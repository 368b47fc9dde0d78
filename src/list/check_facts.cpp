// The system calls of session-register-list --check: who requests run as,
// the way to the session directory, and what lies there.  The judging is
// check.cpp's; this part only looks, as the process that runs the check
// (root, as an administrator runs it, sees everything), and asks the pure
// rules what each thing means for the user that requests run as.

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "common/descriptor.hpp"
#include "common/directory_listing.hpp"
#include "common/system_calls.hpp"
#include "list/check.hpp"
#include "request/handler.hpp"
#include "session/clock.hpp"
#include "session/paths.hpp"
#include "session/temporary.hpp"
#include "session/validto.hpp"

namespace {

constexpr int can_succeed = 0;
constexpr int cannot_succeed = 1;
constexpr int cannot_judge = 2;

// The package's own user, as its init script has it without a word in
// /etc/default/session-register.
constexpr std::string_view package_user = "www-data";
constexpr char defaults_file[] = "/etc/default/session-register";
// The tmpfiles.d entry in force is the first of these that is there, as
// systemd-tmpfiles looks for a file of this name.
constexpr const char *tmpfiles_files[] = {
    "/etc/tmpfiles.d/session-register.conf",
    "/run/tmpfiles.d/session-register.conf",
    "/usr/local/lib/tmpfiles.d/session-register.conf",
    "/usr/lib/tmpfiles.d/session-register.conf",
};
// Where systemd is the init system, as sd_booted(3) tells it.
constexpr char systemd_runs[] = "/run/systemd/system";

// Links followed on the way to a directory, as the kernel bounds them.
constexpr int most_links = 40;
// Room for a configuration file read whole, and for the user database's
// entries.
constexpr std::size_t file_room = 65536;
constexpr char passwd_file[] = "/etc/passwd";
constexpr char group_file[] = "/etc/group";
constexpr std::size_t most_groups = 1024;
constexpr std::uint64_t bytes_per_kib = 1024;

// The user that requests run as, with room for its name and groups.
struct found_user {
	principal who;
	user_source source = user_source::option;
	const char *source_file = "";
	char name[256] = {};
	gid_t groups[most_groups] = {};
};

// Writes one line to standard error: the command's name and `what`.
void say(std::string_view what, std::string_view more = {}, std::string_view end = {})
{
	char message[path_room + 256];
	text_out line = text_into(message);
	put_text(line, "session-register-list: ");
	put_text(line, what);
	put_text(line, more);
	put_text(line, end);
	put_text(line, "\n");
	if (!line.overflowed)
		(void)write_all(STDERR_FILENO, message,
		                static_cast<std::size_t>(line.at - message));
}

// Reads the file at `path` whole, where it is a regular file that fits;
// anything else (missing, a link to /dev/null that masks it) reads as
// empty.  False where it is there but could not be read.
bool read_file(const char *path, char (&room)[file_room], std::string_view &text)
{
	text = {};
	const descriptor file(open_at(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
	if (!file.is_open())
		return errno == ENOENT || errno == ENOTDIR;
	struct stat status {};
	if (::fstat(file.get(), &status) != 0)
		return false;
	if (!S_ISREG(status.st_mode))
		return true;
	const ssize_t length = read_from_start(file.get(), room, sizeof room);
	if (length < 0 || static_cast<std::size_t>(length) == sizeof room)
		return false;
	text = std::string_view(room, static_cast<std::size_t>(length));
	return true;
}

bool is_there(const char *path)
{
	struct stat status {};
	return ::stat(path, &status) == 0;
}

// The name of the user the package configured, and where it says so; empty
// where a file names one that cannot be read (said on standard error).
bool configured_user(found_user &user, std::string_view &name)
{
	static char room[file_room];
	std::string_view text;
	struct stat status {};
	if (::stat(systemd_runs, &status) == 0 && S_ISDIR(status.st_mode)) {
		for (const char *file : tmpfiles_files) {
			if (!is_there(file))
				continue;
			if (!read_file(file, room, text)) {
				say("cannot read ", file);
				return false;
			}
			if (tmpfiles_user(text, name)) {
				user.source = user_source::tmpfiles;
				user.source_file = file;
				return true;
			}
			break; // The file in force names no directory.
		}
	} else {
		if (!read_file(defaults_file, room, text)) {
			say("cannot read ", defaults_file);
			return false;
		}
		switch (defaults_user(text, name)) {
		case defaults_said::user:
			user.source = user_source::defaults_file;
			user.source_file = defaults_file;
			return true;
		case defaults_said::unreadable:
			say("cannot tell the user SESSION_USER names in ", defaults_file,
			    ": give --user NAME");
			return false;
		case defaults_said::nothing:
			break;
		}
	}
	user.source = user_source::package_default;
	name = package_user;
	return true;
}

// Fills in the uid and groups of the user `name` from the user database.
bool look_up(std::string_view name, found_user &user)
{
	text_out copy = text_into(user.name);
	put_text(copy, name);
	if (end_text(copy, user.name) == 0) {
		say("no such user: ", name);
		return false;
	}
	static char passwd_room_of[file_room];
	static char group_room[file_room];
	std::string_view passwd;
	std::string_view group;
	if (!read_file(passwd_file, passwd_room_of, passwd) ||
	    !read_file(group_file, group_room, group)) {
		say("cannot read the user database for ", name);
		return false;
	}
	if (!passwd_by_name(passwd, name, user.who.uid, user.who.gid)) {
		say("no such user: ", name);
		return false;
	}
	const std::size_t count = groups_of(group, name, user.who.gid, user.groups, most_groups);
	if (count > most_groups) {
		say("too many groups to judge for ", name);
		return false;
	}
	user.who.groups = user.groups;
	user.who.group_count = count;
	return true;
}

// The user that runs the check, as the kernel judges its access.
bool the_caller(found_user &user)
{
	user.source = user_source::caller;
	user.who.uid = effective_user();
	user.who.gid = ::getegid();
	const int count = ::getgroups(static_cast<int>(most_groups), user.groups);
	if (count < 0) {
		say("cannot read this process's groups");
		return false;
	}
	user.who.groups = user.groups;
	user.who.group_count = static_cast<std::size_t>(count);
	static char room[file_room];
	std::string_view passwd;
	std::string_view known;
	text_out name = text_into(user.name);
	if (read_file(passwd_file, room, passwd) && passwd_by_uid(passwd, user.who.uid, known))
		put_text(name, known);
	else
		put_decimal(name, user.who.uid);
	return end_text(name, user.name) != 0;
}

// The user that requests run as: `name`, or what the package configured
// where root runs the check, or the caller.  Only root judges for another
// user than itself: nobody else can see what such a user's requests meet.
bool find_user(std::string_view name, found_user &user)
{
	const bool root = effective_user() == 0;
	if (name.empty() && !root)
		return the_caller(user);
	if (name.empty() && !configured_user(user, name))
		return false;
	if (!look_up(name, user))
		return false;
	if (!root && user.who.uid != effective_user()) {
		say("only root may judge for another user than itself: ", name);
		return false;
	}
	return true;
}

// Appends `part` to the text `path` of length `length`; false where it
// does not fit.
bool append(char (&path)[path_room], std::size_t &length, std::string_view part)
{
	if (part.size() >= path_room - length)
		return false;
	for (const char c : part)
		path[length++] = c;
	path[length] = '\0';
	return true;
}

// The way to a directory, found as the kernel finds it for the user: every
// folder a name is looked up in must let the user search it, links are
// followed where they stand, and ".." goes to the folder above the one
// reached.  `stop` is the folder reached (its real path, with a trailing
// '/'), or where the way stopped.
struct way {
	directory_facts facts;
	descriptor directory; // The folder reached (O_PATH), where the way is open.
	char stop[path_room] = {};
};

void stop_at(way &found, way_to_directory how, std::string_view shown)
{
	found.facts.way = how;
	found.facts.way_stop = shown;
}

void find_way(const char *path, const principal &who, way &found)
{
	// What is left to look up, with room for a link's target before it.
	char rest_room[2 * path_room] = {};
	std::size_t rest_at = 0;
	std::size_t rest_end = 0;
	text_out rest = text_into(rest_room);
	if (path[0] != '/') {
		char here[path_room];
		if (::getcwd(here, sizeof here) == nullptr) {
			stop_at(found, way_to_directory::missing, path);
			return;
		}
		put_text(rest, here);
		put_text(rest, "/");
	}
	put_text(rest, path);
	if (rest.overflowed) {
		stop_at(found, way_to_directory::missing, path);
		return;
	}
	rest_end = static_cast<std::size_t>(rest.at - rest_room);
	descriptor folder(open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
	std::size_t reached = 0; // The length of the folder's path in `found.stop`.
	(void)append(found.stop, reached, "/");
	int links = 0;
	for (;;) {
		while (rest_at < rest_end && rest_room[rest_at] == '/')
			++rest_at;
		if (rest_at == rest_end)
			break;
		std::size_t end = rest_at;
		while (end < rest_end && rest_room[end] != '/')
			++end;
		char name[path_room];
		const std::string_view part(rest_room + rest_at, end - rest_at);
		rest_at = end;
		std::size_t name_length = 0;
		if (!folder.is_open() || !append(name, name_length, part)) {
			stop_at(found, way_to_directory::missing, path);
			return;
		}
		if (part == ".")
			continue;
		struct stat status {};
		if (::fstat(folder.get(), &status) != 0) {
			stop_at(found, way_to_directory::missing, path);
			return;
		}
		if (!may_access(status, who, X_OK)) {
			stop_at(found, way_to_directory::not_searchable,
			        std::string_view(found.stop, reached));
			return;
		}
		if (part == "..") {
			folder = descriptor(open_at(folder.get(), "..", O_PATH | O_DIRECTORY));
			if (reached > 1) {
				--reached;
				while (found.stop[reached - 1] != '/')
					--reached;
				found.stop[reached] = '\0';
			}
			continue;
		}
		if (::fstatat(folder.get(), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
			const way_to_directory how = errno == ENOTDIR
			                                 ? way_to_directory::not_a_directory
			                                 : way_to_directory::missing;
			(void)append(found.stop, reached, part);
			stop_at(found, how, std::string_view(found.stop, reached));
			return;
		}
		if (S_ISLNK(status.st_mode)) {
			char target[path_room];
			const ssize_t length =
			    ::readlinkat(folder.get(), name, target, sizeof target);
			if (length <= 0 || static_cast<std::size_t>(length) == sizeof target ||
			    ++links > most_links ||
			    static_cast<std::size_t>(length) + 1 + (rest_end - rest_at) >
			        sizeof rest_room) {
				(void)append(found.stop, reached, part);
				stop_at(found, way_to_directory::not_a_directory,
				        std::string_view(found.stop, reached));
				return;
			}
			// The target, then what was left after the link.
			char after[2 * path_room];
			const std::size_t after_length = rest_end - rest_at;
			for (std::size_t i = 0; i < after_length; ++i)
				after[i] = rest_room[rest_at + i];
			rest_end = 0;
			for (ssize_t i = 0; i < length; ++i)
				rest_room[rest_end++] = target[i];
			rest_room[rest_end++] = '/';
			for (std::size_t i = 0; i < after_length; ++i)
				rest_room[rest_end++] = after[i];
			rest_at = 0;
			if (target[0] == '/') {
				folder = descriptor(open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
				reached = 1;
				found.stop[reached] = '\0';
			}
			continue;
		}
		if (!S_ISDIR(status.st_mode)) {
			(void)append(found.stop, reached, part);
			stop_at(found, way_to_directory::not_a_directory,
			        std::string_view(found.stop, reached));
			return;
		}
		folder = descriptor(open_at(folder.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW));
		if (!append(found.stop, reached, part) || !append(found.stop, reached, "/")) {
			stop_at(found, way_to_directory::missing, path);
			return;
		}
	}
	if (!folder.is_open()) {
		stop_at(found, way_to_directory::missing, path);
		return;
	}
	found.facts.way = way_to_directory::open;
	found.directory = std::move(folder);
}

// Judges the folder the way reached, as requests would use it.
void judge_folder(way &found, const principal &who, struct stat &status)
{
	if (found.facts.way != way_to_directory::open)
		return;
	if (::fstat(found.directory.get(), &status) != 0) {
		stop_at(found, way_to_directory::missing, found.stop);
		return;
	}
	found.facts.may_write = may_access(status, who, W_OK | X_OK);
	found.facts.may_list = may_access(status, who, R_OK);
}

void find_lock_file_facts(int dir_fd, int listed_fd, const struct stat &directory,
                          const principal &who, session_directory_facts &facts)
{
	// Whatever stands there, as a request's own look finds it.
	facts.earlier_lock_file = previous_lock_file_there(dir_fd);
	struct stat status {};
	facts.lock_file_there =
	    ::fstatat(dir_fd, lock_file_name, &status, AT_SYMLINK_NOFOLLOW) == 0;
	if (!facts.lock_file_there) {
		facts.has_locks = listed_fd < 0 || has_locks(listed_fd);
		return;
	}
	facts.lock_file = judge_lock_file(status, who.uid, directory);
	if (facts.lock_file != lock_file_verdict::usable)
		return;
	facts.may_open_lock_file = may_access(status, who, R_OK | W_OK);
	// Opened for reading only, which a regular file allows without effect.
	const descriptor file(open_at(dir_fd, lock_file_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
	if (file.is_open())
		facts.has_locks = has_locks(file.get());
	else if (listed_fd >= 0)
		facts.has_locks = has_locks(listed_fd);
}

// Counts the records, the expired ones among them, the records the user
// may not read and the temporaries it may not remove, as its sweep would
// meet them: the listing of `listed_fd`, each entry's record under `prefix`
// in `records_fd` from `name_at` of its path on.
void count_records(int listed_fd, int records_fd, std::string_view prefix, bool entries_are_records,
                   const struct stat &directory, const principal &who,
                   session_directory_facts &facts)
{
	const std::size_t name_at = directory_part_length(prefix);
	const std::uint64_t now = uptime_seconds();
	(void)list_directory(listed_fd, [&](const char *entry, unsigned char type) {
		std::uint64_t created = 0;
		if (!is_valid_session_id(entry)) {
			struct stat status {};
			if (entries_are_records && parse_temporary_name(entry, created) &&
			    (type == DT_REG || type == DT_UNKNOWN) &&
			    ::fstatat(records_fd, entry, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
			    S_ISREG(status.st_mode) &&
			    (!facts.records_directory.may_write ||
			     !may_remove(directory, status.st_uid, who)))
				++facts.unremovable_temporaries;
			return true;
		}
		char path[path_room];
		if (session_path(prefix, entry, path) == 0)
			return true;
		const char *name = path + name_at;
		struct stat status {};
		if (::fstatat(records_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
		    !S_ISREG(status.st_mode))
			return true;
		++facts.records;
		if (!may_access(status, who, R_OK))
			++facts.unreadable_records;
		bool have_status = false;
		const descriptor file =
		    open_to_read(records_fd, name, DT_UNKNOWN, status, have_status);
		char content[sweep_read_window];
		const ssize_t length =
		    file.is_open() ? read_from_start(file.get(), content, sizeof content) : -1;
		if (length >= 0 &&
		    record_has_expired(std::string_view(content, static_cast<std::size_t>(length)),
		                       now))
			++facts.expired;
		return true;
	});
}

void find_room(int dir_fd, session_directory_facts &facts)
{
	struct statvfs room {};
	if (::fstatvfs(dir_fd, &room) != 0)
		return;
	facts.read_only = (room.f_flag & ST_RDONLY) != 0;
	facts.room_known = true;
	facts.inodes_total = room.f_files;
	facts.inodes_free = room.f_favail;
	const std::uint64_t unit = room.f_frsize != 0 ? room.f_frsize : room.f_bsize;
	facts.kib_total = room.f_blocks * unit / bytes_per_kib;
	facts.kib_free = room.f_bavail * unit / bytes_per_kib;
}

} // namespace

int check_session_directory(std::string_view prefix, std::string_view user_name)
{
	// On the stack, not in the program's file: their first values are not
	// all zero bytes.
	found_user user;
	if (!find_user(user_name, user))
		return cannot_judge;

	// The directory that holds the records, and the one the sweep lists:
	// the prefix itself where it does not end in '/'.
	static char directory_path[path_room];
	static char listed_path[path_room];
	if (!directory_of(prefix, directory_path)) {
		say("the prefix is too long: ", prefix);
		return cannot_judge;
	}
	const bool beside = directory_part_length(prefix) != prefix.size();
	{
		text_out listed = text_into(listed_path);
		put_text(listed, beside ? prefix : std::string_view(directory_path));
		if (beside)
			put_text(listed, "/");
		if (end_text(listed, listed_path) == 0) {
			say("the prefix is too long: ", prefix);
			return cannot_judge;
		}
	}
	way records;
	way listed;
	find_way(directory_path, user.who, records);
	struct stat directory {};
	judge_folder(records, user.who, directory);

	session_directory_facts facts;
	facts.records_directory = records.facts;
	facts.listed_directory = records.facts;
	if (records.facts.way == way_to_directory::open) {
		facts.mode = directory.st_mode;
		facts.others_may_write = (directory.st_mode & S_IWOTH) != 0;
		find_room(records.directory.get(), facts);
		int listed_fd = records.directory.get();
		if (beside) {
			find_way(listed_path, user.who, listed);
			struct stat listed_status {};
			judge_folder(listed, user.who, listed_status);
			facts.listed_directory = listed.facts;
			listed_fd = listed.facts.way == way_to_directory::open
			                ? listed.directory.get()
			                : -1;
		}
		const descriptor listing(
		    listed_fd < 0 ? -1 : open_at(listed_fd, ".", O_RDONLY | O_DIRECTORY));
		const descriptor records_listing(
		    open_at(records.directory.get(), ".", O_RDONLY | O_DIRECTORY));
		find_lock_file_facts(records.directory.get(),
		                     records_listing.is_open() ? records_listing.get() : -1,
		                     directory, user.who, facts);
		if (listing.is_open())
			count_records(listing.get(), records.directory.get(), prefix, !beside,
			              directory, user.who, facts);
	}

	const check_subject subject{
	    .prefix = prefix,
	    .directory = directory_path,
	    .listed = listed_path,
	    .user_name = user.name,
	    .user = user.who,
	    .source = user.source,
	    .source_file = user.source_file,
	};
	static char report[8 * path_room];
	text_out out = text_into(report);
	const std::size_t errors = put_report(out, subject, facts);
	if (out.overflowed ||
	    !write_all(STDOUT_FILENO, report, static_cast<std::size_t>(out.at - report)))
		return cannot_judge;
	return errors == 0 ? can_succeed : cannot_succeed;
}
