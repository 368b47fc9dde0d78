/*
 * Judges whether a given user's requests could write and sweep records in a session directory, and
 * words the result as a report. The caller hands in everything it works from: the user and group
 * databases and the configuration files as text, and the facts about the directory as structures.
 * The parsers take lines and fields off the front of a string_view, so what they yield points into
 * the caller's text and is good only as long as that text is. may_access() and may_remove() apply
 * the permission rules to a file's status. put_report() runs the line writers in a fixed order
 * into one text_out, whose overflow mark its owner must look at, since no writer here stops for
 * it; the count of errors is kept apart from the text.
 */
#include "list/check.hpp"

#include <unistd.h>

#include "session/byte_locks.hpp"
#include "session/lock_file_open.hpp"
#include "session/paths.hpp"

namespace {

constexpr mode_t permission_bits = 07777;
constexpr mode_t any_execute = S_IXUSR | S_IXGRP | S_IXOTH;
constexpr std::size_t most_groups_shown = 16;

// Shared so that a directory that cannot be reached and one that cannot be written are reported in
// the same words: put_report() passes it to put_way(), and put_errors() writes it itself.
constexpr std::string_view fails_to_create = "every request answers \"ERROR: Failed to create "
                                             "session\"";
// Stands between what was found and its remedy in put_lock_file(), so it brings its own ": " in
// front and "; " behind; the texts around it have neither.
constexpr std::string_view changes_nothing =
    ": requests change nothing there (writers answer \"ERROR: Failed to create session\", "
    "sweeps remove nothing); ";

bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text)
{
	while (!text.empty() && is_blank(text.front()))
		text.remove_prefix(1);
	// A carriage return is taken off at the end only, so that lines ending in CR LF read like
	// others; one at the front stays and is part of the text.
	while (!text.empty() && (is_blank(text.back()) || text.back() == '\r'))
		text.remove_suffix(1);
	return text;
}

// The next line of `text` (without its line feed), taken off it.
std::string_view next_line(std::string_view &text)
{
	// Without a line feed, `end` is npos: text_from() then yields all that is left, and `text`
	// becomes empty, which ends the callers' loops. With "a\nb" the first call yields "a" and
	// leaves "b". An empty line yields an empty view while `text` still shrinks by its line feed,
	// so the loops always get on.
	const std::size_t end = text.find('\n');
	const std::string_view line = text_from(text, 0, end);
	text = end == std::string_view::npos ? std::string_view() : text_from(text, end + 1);
	return line;
}

// The next field of `line`, separated by blanks, taken off it.
std::string_view next_field(std::string_view &line)
{
	// Trimming first makes a run of blanks count as one separator and skips the blank the previous
	// call left in front. At the end of the line the field is empty, which is how tmpfiles_user()
	// notices that no user was given.
	line = trimmed(line);
	std::size_t end = 0;
	while (end < line.size() && !is_blank(line[end]))
		++end;
	const std::string_view field = text_from(line, 0, end);
	line = text_from(line, end);
	return field;
}

// The next field of a line of the user database, up to its ':', taken off it.
std::string_view next_entry_field(std::string_view &line)
{
	// Unlike next_field(), this keeps empty fields and trims nothing: "a::33" yields "a", then an
	// empty field, then "33", so the position of a field in its entry holds. After the last field
	// the line is empty, and further calls yield empty fields.
	const std::size_t end = line.find(':');
	const std::string_view field = text_from(line, 0, end);
	line = end == std::string_view::npos ? std::string_view() : text_from(line, end + 1);
	return field;
}

// A decimal ID of the user database, whole; false for anything else.
bool entry_id(std::string_view text, std::uint64_t &id)
{
	// Ten digits are enough for the largest 32-bit ID, 4294967295, and at most 9999999999 cannot
	// overflow the 64-bit sum below. The range is checked at the end: 4294967296 passes the loop
	// and is refused there. `id` may have been changed even when the result is false.
	if (text.empty() || text.size() > 10)
		return false;
	id = 0;
	for (const char c : text) {
		if (c < '0' || c > '9')
			return false;
		id = id * 10 + static_cast<std::uint64_t>(c - '0');
	}
	return id <= UINT32_MAX;
}

// The value of a shell word that needs no expansion: a plain word, or a
// text in single quotes, or one in double quotes that holds none of the
// bytes a shell expands there.  False for any other.
bool shell_word(std::string_view word, std::string_view &value)
{
	// The length check keeps a lone quote from serving as both the opening and the closing one. A
	// quote left inside, as in 'a'b', means the word was put together from several parts, and it
	// is refused.
	if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'') {
		value = text_from(word, 1, word.size() - 2);
		return value.find('\'') == std::string_view::npos;
	}
	const bool double_quoted = word.size() >= 2 && word.front() == '"' && word.back() == '"';
	value = double_quoted ? text_from(word, 1, word.size() - 2) : word;
	// Double quotes leave only a few bytes special, so "a b" yields a b, while the same text
	// unquoted is refused for its blank. Without quotes, every byte listed makes the word
	// unreadable wherever it stands, since its value would depend on what a shell does with it.
	// `value` is set in either case and means something only when the result is true.
	const std::string_view expanded = double_quoted ? "\"$`\\" : "\"'$`\\;&|<>(){}*?[~";
	return value.find_first_of(expanded) == std::string_view::npos &&
	       (double_quoted || value.find_first_of(" \t") == std::string_view::npos);
}

// A line of the report: its level, its subject, and ": ".
void put_start(text_out &out, std::string_view level, std::string_view subject)
{
	put_text(out, level);
	put_text(out, subject);
	put_text(out, ": ");
}

void put_end(text_out &out)
{
	put_text(out, "\n");
}

// The mode as chmod(1) takes it: four octal digits.
void put_mode(text_out &out, mode_t mode)
{
	// Each digit takes three bits, the set-ID and sticky bits first. Higher bits fall away, so a
	// whole st_mode may be passed: 0100660 gives "0660".
	const char digits[] = {
	    static_cast<char>('0' + ((mode >> 9) & 7)), static_cast<char>('0' + ((mode >> 6) & 7)),
	    static_cast<char>('0' + ((mode >> 3) & 7)), static_cast<char>('0' + (mode & 7))};
	put_text(out, std::string_view(digits, sizeof digits));
}

// True for a prefix without a trailing '/', whose records lie beside the
// folder it names.
bool is_beside(const check_subject &subject)
{
	return directory_part_length(subject.prefix) != subject.prefix.size();
}

// Writes the path of `name` in the directory `directory`.
void put_path_of(text_out &out, std::string_view directory, std::string_view name)
{
	put_text(out, directory);
	if (!directory.empty() && directory.back() != '/')
		put_text(out, "/");
	put_text(out, name);
}

void put_user_line(text_out &out, const check_subject &subject)
{
	put_text(out, "check: ");
	put_text(out, subject.directory);
	if (is_beside(subject)) {
		put_text(out, " (the prefix ");
		put_text(out, subject.prefix);
		put_text(out, ")");
	}
	put_text(out, " for ");
	put_text(out, subject.user_name);
	put_text(out, " (uid ");
	put_decimal(out, subject.user.uid);
	put_text(out, ", groups ");
	put_decimal(out, subject.user.gid);
	std::size_t shown = 0;
	// The primary group was written above, and groups_of() puts it into the list as well, so it is
	// skipped here to be shown once.
	for (std::size_t i = 0; i < subject.user.group_count; ++i) {
		const gid_t group = subject.user.groups[i];
		if (group == subject.user.gid)
			continue;
		// Counts only the groups written after the primary one: sixteen are shown in full, and a
		// seventeenth brings ",..." in its place and ends the list.
		if (++shown > most_groups_shown) {
			put_text(out, ",...");
			break;
		}
		put_text(out, ",");
		put_decimal(out, group);
	}
	put_text(out, "), ");
	switch (subject.source) {
	case user_source::option:
		put_text(out, "as --user names");
		break;
	case user_source::tmpfiles:
	case user_source::defaults_file:
		put_text(out, "as ");
		put_text(out, subject.source_file);
		put_text(out, " names");
		break;
	case user_source::package_default:
		put_text(out, "the package's default user");
		break;
	case user_source::caller:
		put_text(out, "who runs this check");
		break;
	}
	// For uid 0 the report says little about a server that runs as another user, because
	// may_access() grants root reading and writing without a look at the bits.
	if (subject.user.uid == 0)
		put_text(out, "; root may read and write whatever the permissions say, so a web "
		              "server's user may meet errors that root does not (--user NAME)");
	put_end(out);
}

// The lines for a way to a directory that stops short of it; `missing`
// says what requests meet where it is missing or no directory.
void put_way(text_out &out, const check_subject &subject, const directory_facts &facts,
             std::string_view target, std::string_view meets)
{
	// An open way returns before put_end(), so nothing at all is written for it. In the other
	// cases the line is about `way_stop`, where the path stopped, while `target` is the directory
	// that was wanted; the two can differ when a parent is the obstacle.
	switch (facts.way) {
	case way_to_directory::open:
		return;
	case way_to_directory::not_searchable:
		put_start(out, "error: ", facts.way_stop);
		put_text(out, subject.user_name);
		put_text(out, " may not search it, so no request reaches ");
		put_text(out, target);
		put_text(out, ": ");
		put_text(out, meets);
		put_text(out, "; let ");
		put_text(out, subject.user_name);
		put_text(out, " search it (chmod o+x, or g+x with a group of the user's)");
		break;
	case way_to_directory::missing:
		put_start(out, "error: ", facts.way_stop);
		put_text(out, "does not exist: ");
		put_text(out, meets);
		put_text(out, "; make ");
		put_text(out, target);
		put_text(out, " at every boot, ");
		put_text(out, subject.user_name);
		put_text(out, "'s with mode 0700");
		break;
	case way_to_directory::not_a_directory:
		put_start(out, "error: ", facts.way_stop);
		put_text(out, "is not a directory: ");
		put_text(out, meets);
		put_text(out, "; remove it, or name another session directory");
		break;
	}
	put_end(out);
}

void put_give_directory(text_out &out, const check_subject &subject, std::string_view path)
{
	put_text(out, "; chown ");
	put_text(out, subject.user_name);
	put_text(out, ": ");
	put_text(out, path);
	put_text(out, " and chmod 0700 ");
	put_text(out, path);
}

// The lock file's line, where requests cannot use it: what the rule found,
// and what makes it usable.
void put_lock_file(text_out &out, const check_subject &subject,
                   const session_directory_facts &facts)
{
	// `lock` is a view into this buffer. The path is put together once because the line starts
	// with it and most remedies name it again.
	char path[path_room];
	text_out lock_path = text_into(path);
	put_path_of(lock_path, subject.directory, lock_file_name);
	const std::string_view lock(path, static_cast<std::size_t>(lock_path.at - path));
	put_start(out, "error: ", lock);
	switch (facts.lock_file) {
	case lock_file_verdict::not_a_regular_file:
		put_text(out, "is not a regular file");
		put_text(out, changes_nothing);
		put_text(out, "remove it, and the next request makes the lock file anew");
		break;
	case lock_file_verdict::open_to_others:
		put_text(out,
		         "users outside its owner and group may open it, and so hold its locks");
		put_text(out, changes_nothing);
		put_text(out, "chmod ");
		put_mode(out, lock_file_mode(facts.mode));
		put_text(out, " ");
		put_text(out, lock);
		break;
	case lock_file_verdict::someone_elses:
		put_text(out,
		         "belongs to another user, who may replace it in this directory with the "
		         "sticky bit");
		put_text(out, changes_nothing);
		put_text(out, "chown ");
		put_text(out, subject.user_name);
		put_text(out, " ");
		put_text(out, lock);
		break;
	// The rule found nothing wrong with the file itself here. put_errors() calls this function for
	// a usable file only when the user may not open it, so that is what is left to report.
	case lock_file_verdict::usable:
		put_text(out, subject.user_name);
		put_text(out, " may not open it for reading and writing");
		put_text(out, changes_nothing);
		put_text(out, "chown ");
		put_text(out, subject.user_name);
		put_text(out, " ");
		put_text(out, lock);
		put_text(out, " and chmod ");
		put_mode(out, lock_file_mode(facts.mode));
		put_text(out, " ");
		put_text(out, lock);
		break;
	}
	put_end(out);
}

// The errors of a file system without room; yields how many.
std::size_t put_room_errors(text_out &out, std::string_view directory,
                            const session_directory_facts &facts)
{
	std::size_t errors = 0;
	// A total of 0 means that the file system gives no limit on inodes, as put_counts() words it,
	// so 0 free is no shortage then. The same guard holds for the space below. Both shortages can
	// be reported together, which makes two errors.
	if (facts.room_known && facts.inodes_total != 0 && facts.inodes_free == 0) {
		put_start(out, "error: ", directory);
		put_text(out,
		         "its file system has no free inodes: requests answer \"ERROR: Failed to "
		         "create session\" until a sweep removes expired records; give its "
		         "tmpfs more (nr_inodes=)");
		put_end(out);
		++errors;
	}
	if (facts.room_known && facts.kib_total != 0 && facts.kib_free == 0) {
		put_start(out, "error: ", directory);
		put_text(out,
		         "its file system has no free space: requests answer \"ERROR: Failed to "
		         "write sessioninfo\" until a sweep removes expired records; give its "
		         "tmpfs more (size=)");
		put_end(out);
		++errors;
	}
	return errors;
}

// The errors of a directory whose way is open; yields how many.
std::size_t put_errors(text_out &out, const check_subject &subject,
                       const session_directory_facts &facts)
{
	std::size_t errors = 0;
	const std::string_view directory = subject.directory;
	// This one error replaces all others, as their remedies would change something in the
	// directory. put_warnings() is silent in this case too, while put_counts() still reports.
	if (facts.read_only) {
		// Nothing can be changed there, so no remedy but the mount helps.
		put_start(out, "error: ", directory);
		put_text(out, "its file system is mounted read-only: ");
		put_text(out, fails_to_create);
		put_text(out, ", and nothing is swept; put the session directory on a file system "
		              "mounted read-write (a tmpfs of its own)");
		put_end(out);
		return 1;
	}
	// Where the records' directory is the listed one, one line says what
	// the user may do in neither way, with the one remedy.
	const bool listed_apart = is_beside(subject);
	// Only matters for the wording where the listed directory is the records' own. With a prefix
	// that lies beside its folder, listing concerns another directory and gets a line of its own
	// below.
	const bool may_list = facts.listed_directory.may_list;
	if (!facts.records_directory.may_write) {
		put_start(out, "error: ", directory);
		put_text(out, subject.user_name);
		put_text(out, listed_apart || may_list ? " may not write it: "
		                                       : " may neither write nor list it: ");
		put_text(out, fails_to_create);
		put_text(out, ", and nothing is swept");
		put_give_directory(out, subject, directory);
		put_end(out);
		++errors;
		// With a single directory, the line above has already covered listing and given the
		// remedy, so only the room is still checked. A user who may neither write nor list it thus
		// counts as one error; for a prefix beside its folder, the same lack in both directories
		// counts as two.
		if (!listed_apart)
			return errors + put_room_errors(out, directory, facts);
	}
	if (facts.listed_directory.way != way_to_directory::open) {
		put_way(out, subject, facts.listed_directory, subject.listed,
		        "expired records are never swept");
		++errors;
	} else if (!facts.listed_directory.may_list) {
		put_start(out, "error: ", subject.listed);
		put_text(out, subject.user_name);
		put_text(out, " may not list it: expired records are never swept");
		put_give_directory(out, subject, subject.listed);
		put_end(out);
		++errors;
	}
	errors += put_room_errors(out, directory, facts);
	// A lock file that is not there is no error, and the other two facts about it are not looked
	// at then. One that is there must both pass the rule and be open to this user for reading and
	// writing.
	if (facts.lock_file_there &&
	    (facts.lock_file != lock_file_verdict::usable || !facts.may_open_lock_file)) {
		put_lock_file(out, subject, facts);
		++errors;
	}
	return errors;
}

// Where a prefix without a trailing '/' puts records, where it does.
void put_prefix(text_out &out, const check_subject &subject)
{
	const std::string_view directory = subject.directory;
	if (is_beside(subject)) {
		put_start(out, "warning: ", subject.prefix);
		put_text(out, "the prefix has no trailing \"/\": records go into ");
		put_text(out, directory);
		put_text(out, ", each named ");
		put_text(out, text_from(subject.prefix, directory_part_length(subject.prefix)));
		put_text(out, " followed by its session ID, and sweeps list ");
		put_text(out, subject.listed);
		put_text(out, " for their IDs; for records in ");
		put_text(out, subject.listed);
		put_text(out, ", end SESSION_DIR in \"/\"");
		put_end(out);
	}
}

void put_warnings(text_out &out, const check_subject &subject, const session_directory_facts &facts)
{
	const std::string_view directory = subject.directory;
	// The remedies below remove files or change their owner or mode, which a read-only mount
	// refuses; put_errors() has named the mount as the thing to change.
	if (facts.read_only)
		return;
	if (facts.earlier_lock_file) {
		put_text(out, "warning: ");
		put_path_of(out, directory, previous_lock_file_name);
		put_text(out,
		         ": the lock file of release 1.3.0: requests of this release "
		         "coordinate through it too while it is there, and skip no pass; it goes "
		         "at the next boot, or remove it once no request of 1.3.0 runs");
		put_end(out);
	}
	if (facts.others_may_write) {
		put_start(out, "warning: ", directory);
		put_text(out, "other users may write it, and so refuse every request service by "
		              "putting a file under the lock file's name first; chmod o-w ");
		put_text(out, directory);
		put_end(out);
	}
	if (!facts.has_locks) {
		put_start(out, "warning: ", directory);
		put_text(out,
		         "its file system has no locks: requests go unguarded (writers rename "
		         "without the lock, sweeps move names aside before removing them); put "
		         "the session directory on a file system with locks (a tmpfs)");
		put_end(out);
	}
	if (facts.unreadable_records != 0) {
		put_start(out, "warning: ", directory);
		put_decimal(out, facts.unreadable_records);
		put_text(out, facts.unreadable_records == 1 ? " record " : " records ");
		put_text(out, subject.user_name);
		put_text(out, " may not read, which its sweeps never remove; give them to ");
		put_text(out, subject.user_name);
		put_text(out, " (chown) or remove them");
		put_end(out);
	}
	if (facts.unremovable_temporaries != 0) {
		put_start(out, "warning: ", directory);
		put_decimal(out, facts.unremovable_temporaries);
		put_text(out, facts.unremovable_temporaries == 1 ? " temporary " : " temporaries ");
		put_text(out, subject.user_name);
		put_text(out, " may not remove, which stay once stale; remove them");
		put_end(out);
	}
}

void put_counts(text_out &out, const check_subject &subject, const session_directory_facts &facts)
{
	// The records are counted under the listed directory, but the room below is that of the
	// directory they are written into; for a prefix without a trailing "/" the two lines name
	// different paths.
	put_start(out, "info: ", subject.listed);
	put_decimal(out, facts.records);
	put_text(out, facts.records == 1 ? " record, " : " records, ");
	put_decimal(out, facts.expired);
	put_text(out, " of them expired and waiting for a sweep");
	put_end(out);
	if (!facts.room_known)
		return;
	put_start(out, "info: ", subject.directory);
	put_text(out, "its file system has ");
	if (facts.inodes_total != 0) {
		put_decimal(out, facts.inodes_free);
		put_text(out, " of ");
		put_decimal(out, facts.inodes_total);
		put_text(out, " inodes and ");
	}
	put_decimal(out, facts.kib_free);
	put_text(out, " of ");
	put_decimal(out, facts.kib_total);
	put_text(out, " KiB free");
	if (facts.inodes_total == 0)
		put_text(out, ", and no limit on inodes");
	put_end(out);
}

} // namespace

bool may_access(const struct stat &file, const principal &who, access_mode mode)
{
	// Decides from the owner, group and mode alone, asking the kernel nothing, so that the answer
	// can be for a user other than the one running the check.
	const mode_t bits = file.st_mode & permission_bits;
	if (who.uid == 0) {
		// Root searches every directory, and runs what anybody may run.
		return (mode & X_OK) == 0 || S_ISDIR(file.st_mode) || (bits & any_execute) != 0;
	}
	// The first class that fits decides, even if a later one would grant more: an owner facing
	// mode 0077 gets nothing. For a group member and mode 0750, the shift by 3 leaves 5, read and
	// search; asking for R_OK | X_OK (5) succeeds, and asking for W_OK (2) fails. The masks can be
	// compared directly because R_OK, W_OK and X_OK have the values of the mode's r, w and x bits.
	int shift = 0; // Others' bits.
	if (file.st_uid == who.uid) {
		shift = 6;
	} else {
		bool member = file.st_gid == who.gid;
		for (std::size_t i = 0; !member && i < who.group_count; ++i)
			member = who.groups[i] == file.st_gid;
		if (member)
			shift = 3;
	}
	const auto granted = static_cast<access_mode>((bits >> shift) & 7);
	return (granted & mode) == mode;
}

bool may_remove(const struct stat &directory, uid_t owner, const principal &who)
{
	// Only the rule of the sticky bit: without it, whose file it is does not matter. Whether `who`
	// may write and search the directory at all, which removal needs too, is for may_access() to
	// answer.
	return (directory.st_mode & S_ISVTX) == 0 || who.uid == 0 || who.uid == owner ||
	       who.uid == directory.st_uid;
}

bool passwd_by_name(std::string_view passwd, std::string_view name, uid_t &uid, gid_t &gid)
{
	// The first entry with this name decides. If its IDs are malformed the search ends with false
	// instead of going on to a later entry of the same name, and `uid` and `gid` keep their
	// values.
	while (!passwd.empty()) {
		std::string_view line = next_line(passwd);
		if (next_entry_field(line) != name)
			continue;
		(void)next_entry_field(line); // The password.
		// The || below evaluates its left side first, so the user ID is taken off the line before
		// the group ID, as the entry has them.
		std::uint64_t user_id = 0;
		std::uint64_t group_id = 0;
		if (!entry_id(next_entry_field(line), user_id) ||
		    !entry_id(next_entry_field(line), group_id))
			return false;
		uid = static_cast<uid_t>(user_id);
		gid = static_cast<gid_t>(group_id);
		return true;
	}
	return false;
}

bool passwd_by_uid(std::string_view passwd, uid_t uid, std::string_view &name)
{
	// Several names may share an ID; the first in the file wins. Entries with an empty name or a
	// malformed ID are passed over here, where passwd_by_name() gives up on a malformed entry it
	// was asked for.
	while (!passwd.empty()) {
		std::string_view line = next_line(passwd);
		const std::string_view entry_name = next_entry_field(line);
		(void)next_entry_field(line);
		std::uint64_t user_id = 0;
		if (!entry_name.empty() && entry_id(next_entry_field(line), user_id) &&
		    user_id == uid) {
			name = entry_name;
			return true;
		}
	}
	return false;
}

std::size_t groups_of(std::string_view group, std::string_view name, gid_t primary, gid_t *groups,
                      std::size_t room)
{
	std::size_t count = 0;
	// Adds an ID once, whatever number of lines lead to it. Past `room` it only counts and stores
	// nothing, and the search for duplicates stays within the array too.
	const auto add = [&](gid_t id) {
		for (std::size_t i = 0; i < count && i < room; ++i) {
			if (groups[i] == id)
				return;
		}
		if (count < room)
			groups[count] = id;
		++count;
	};
	add(primary);
	// Stops as soon as one group too many was counted. With room for 2, primary group 33 and
	// memberships in 4 and 24, the array holds 33 and 4, the count reaches 3, and the result is
	// room + 1: the caller must take that as "did not fit", not as a number of entries to read.
	while (!group.empty() && count <= room) {
		std::string_view line = next_line(group);
		(void)next_entry_field(line); // The group's name.
		(void)next_entry_field(line); // Its password.
		std::uint64_t group_id = 0;
		if (!entry_id(next_entry_field(line), group_id))
			continue;
		// What is left after three fields is the list of members. Names are compared whole, so
		// "www" is not found in "www-data,backup".
		std::string_view members = line;
		while (!members.empty()) {
			const std::size_t end = members.find(',');
			const std::string_view member = text_from(members, 0, end);
			members = end == std::string_view::npos ? std::string_view()
			                                        : text_from(members, end + 1);
			if (member == name) {
				add(static_cast<gid_t>(group_id));
				break;
			}
		}
	}
	return count <= room ? count : room + 1;
}

bool tmpfiles_user(std::string_view file, std::string_view &user)
{
	// The first line of type "D" or "d" decides, and its path is not compared with anything.
	// Comments, empty lines and other types fail the comparison with the whole first field. `user`
	// then points into `file`, or at a literal for root.
	while (!file.empty()) {
		std::string_view line = next_line(file);
		const std::string_view type = next_field(line);
		if (type != "D" && type != "d")
			continue;
		(void)next_field(line); // The path.
		(void)next_field(line); // The mode.
		user = next_field(line);
		if (user.empty() || user == "-")
			user = "root";
		return true;
	}
	return false;
}

defaults_said defaults_user(std::string_view file, std::string_view &user)
{
	constexpr std::string_view assignment = "SESSION_USER=";
	constexpr std::string_view exported = "export ";
	// Later assignments override earlier ones, as they would in a shell, so the whole file is
	// read. An unreadable last one makes the result unreadable even after a good one; `user` then
	// still holds the earlier name, so the result must be looked at first.
	defaults_said said = defaults_said::nothing;
	while (!file.empty()) {
		std::string_view line = trimmed(next_line(file));
		if (line.substr(0, exported.size()) == exported)
			line = trimmed(text_from(line, exported.size()));
		if (line.substr(0, assignment.size()) != assignment)
			continue;
		line = text_from(line, assignment.size());
		// A comment after the word, where the word is not quoted across it.
		const std::size_t comment = line.find(" #");
		// SESSION_USER=www-data # web yields "www-data". Where the cut falls inside quotes, as in
		// "a # b", what remains is a quote without its partner, which shell_word() refuses, so the
		// line counts as unreadable and no half name is taken. An empty value counts as unreadable
		// too.
		std::string_view word = trimmed(text_from(line, 0, comment));
		std::string_view value;
		if (shell_word(word, value) && !value.empty()) {
			user = value;
			said = defaults_said::user;
		} else {
			said = defaults_said::unreadable;
		}
	}
	return said;
}

std::size_t put_report(text_out &out, const check_subject &subject,
                       const session_directory_facts &facts)
{
	put_user_line(out, subject);
	put_prefix(out, subject);
	// Behind a way that stops short, nothing is known of the directory itself, so errors, warnings
	// and counts are left out and this is the only error.
	if (facts.records_directory.way != way_to_directory::open) {
		put_way(out, subject, facts.records_directory, subject.directory, fails_to_create);
		return 1;
	}
	const std::size_t errors = put_errors(out, subject, facts);
	put_warnings(out, subject, facts);
	put_counts(out, subject, facts);
	// Warnings do not count: the report can hold some and still end in "ok". The number returned
	// is that of the "error: " lines.
	if (errors == 0) {
		put_start(out, "ok: ", subject.directory);
		put_text(out, "requests of ");
		put_text(out, subject.user_name);
		put_text(out, " can write and sweep records");
		put_end(out);
	}
	return errors;
}
