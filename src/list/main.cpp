// session-register-list: the live sessions of session-register.
//
//   session-register-list          one line per live session, in the order
//                                  of their IDs: its ID, the seconds left on
//                                  the uptime clock, its url
//   session-register-list ID       that session's line; exit 0 when it is
//                                  live, 1 when it is missing or has expired
//   session-register-list --check [--user NAME] [PREFIX]
//                                  what a request in the session directory
//                                  of PREFIX (SESSION_DIR's, by default)
//                                  would meet, as the user NAME, or as the
//                                  package configured (list/check.hpp)
//
// Exits 2, with a message on standard error, when it cannot read the session
// directory or a record in it (one line for all the records it could not
// read, saying how many), or when it is used wrongly.  SESSION_DIR
// names the session directory as it does for the program.  It reads records
// as the program's sweep judges them: the same prefix rule, the same open
// (only a regular file, never through a link, never blocking), the same
// bounded read, the same VALIDTO rule, and the record's own form.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/descriptor.hpp"
#include "common/directory_listing.hpp"
#include "common/system_calls.hpp"
#include "common/text.hpp"
#include "list/check.hpp"
#include "list/listed_names.hpp"
#include "list/listing.hpp"
#include "request/handler.hpp"
#include "session/clock.hpp"
#include "session/paths.hpp"
#include "session/record.hpp"
#include "session/validto.hpp"

namespace {

constexpr int listed = 0;
constexpr int missing_or_expired = 1;
constexpr int cannot_read = 2;

constexpr std::string_view usage =
    "usage: session-register-list [SESSION_ID]\n"
    "       session-register-list --check [--user NAME] [PREFIX]\n"
    "       session-register-list -h | --help\n"
    "SESSION_DIR: the session directory prefix (default /var/run/session/);\n"
    "--check takes PREFIX in its place.\n";

// The lines go out in batches; a line never needs more than this.
constexpr std::size_t longest_line = 2 * record_room * 3;
char output[16384];
text_out out = text_into(output);
bool output_failed = false;

void flush_output()
{
	const auto length = static_cast<std::size_t>(out.at - output);
	if (length != 0 && !write_all(STDOUT_FILENO, output, length))
		output_failed = true;
	out = text_into(output);
}

// Writes one line to standard error: the command's name, then what `put`
// writes into the line.  A line too long for its room is not written.
template <typename Put> void say(Put put)
{
	char message[path_room + 128];
	text_out line = text_into(message);
	put_text(line, "session-register-list: ");
	put(line);
	put_text(line, "\n");
	if (line.overflowed)
		return;
	(void)write_all(STDERR_FILENO, message, static_cast<std::size_t>(line.at - message));
}

void say_cannot_read(std::string_view what, std::string_view path)
{
	say([&](text_out &line) {
		put_text(line, "cannot read ");
		put_text(line, what);
		put_text(line, path);
	});
}

// How reading one name went.
enum class shown { live, not_live, unreadable };

// Shows the record of session `id`, which lies under `name` in `dir_fd` and
// which the listing gave the type `type` (DT_UNKNOWN when it is not known),
// when it is a live record of the program's form.
shown show(int dir_fd, const char *name, unsigned char type, std::string_view id, std::uint64_t now)
{
	struct stat status {};
	bool have_status = false;
	const descriptor file = open_to_read(dir_fd, name, type, status, have_status);
	if (!file.is_open())
		return names_no_record(errno) ? shown::not_live : shown::unreadable;
	char content[sweep_read_window];
	const ssize_t length = read_from_start(file.get(), content, sizeof content);
	if (length < 0)
		return names_no_record(errno) ? shown::not_live : shown::unreadable;
	const std::string_view read(content, static_cast<std::size_t>(length));
	record_values values;
	if (!parse_record(read, values) || record_has_expired(read, now))
		return shown::not_live;
	if (static_cast<std::size_t>(out.end - out.at) < longest_line)
		flush_output();
	put_session_line(out, id, values.validto, now, values.url);
	return shown::live;
}

int check_one(std::string_view prefix, const char *id, std::uint64_t now)
{
	// Nothing that is not a session ID names a record.
	if (!is_valid_session_id(id))
		return missing_or_expired;
	char directory_path[path_room];
	char path[path_room];
	const std::size_t path_length = session_path(prefix, id, path);
	if (!directory_of(prefix, directory_path) || path_length == 0)
		return cannot_read;
	// Checking one session needs only to enter the directory.
	const descriptor directory = open_directory(directory_path);
	if (!directory.is_open()) {
		say_cannot_read("the session directory ", directory_path);
		return cannot_read;
	}
	const char *name = path + directory_part_length(std::string_view(path, path_length));
	switch (show(directory.get(), name, DT_UNKNOWN, id, now)) {
	case shown::live:
		return listed;
	case shown::not_live:
		return missing_or_expired;
	case shown::unreadable:
		break;
	}
	say_cannot_read("", path);
	return cannot_read;
}

// Says how many records under `prefix` could not be read, in one line
// however many there are.
void say_records_unread(std::size_t count, std::string_view prefix)
{
	say([&](text_out &line) {
		put_text(line, "cannot read ");
		put_decimal(line, count);
		put_text(line, count == 1 ? " record in " : " records in ");
		put_text(line, prefix.empty() ? "." : prefix);
	});
}

int list_all(std::string_view prefix, std::uint64_t now)
{
	// The directory the prefix names is listed, as the sweep lists it; each
	// record is the prefix followed by the entry's name.
	const char *listed_path = prefix.empty() ? "." : prefix.data();
	const descriptor listing(open_at(AT_FDCWD, listed_path, O_RDONLY | O_DIRECTORY));
	if (!listing.is_open()) {
		say_cannot_read("the session directory ", listed_path);
		return cannot_read;
	}
	const std::size_t name_at = directory_part_length(prefix);
	descriptor beside;
	int records_fd = listing.get();
	if (name_at != prefix.size()) {
		char directory_path[path_room];
		if (directory_of(prefix, directory_path))
			beside = open_directory(directory_path);
		if (!beside.is_open()) {
			say_cannot_read("the session directory ", directory_path);
			return cannot_read;
		}
		records_fd = beside.get();
	}
	// Every name is held first, so that the sessions are shown in the order
	// of their IDs rather than in the order the directory lists them.
	// Hidden names, the lock file among them, are never records.
	listed_names names;
	bool held = true;
	const bool whole =
	    list_directory(listing.get(), [&](const char *entry, unsigned char type) {
		    if (is_valid_session_id(entry))
			    held = names.add(entry, type);
		    return held;
	    });
	if (!held) {
		say([&](text_out &line) {
			put_text(line, "no memory to hold the listing of ");
			put_text(line, listed_path);
		});
		return cannot_read;
	}
	std::sort(names.begin(), names.end(), listed_before);
	std::size_t unread = 0;
	for (const listed_name &name : names) {
		char path[path_room];
		if (session_path(prefix, id_of(name), path) == 0)
			continue;
		// Where the prefix names the listed directory, the entry is the
		// record; otherwise the record lies elsewhere, its type unknown.
		const unsigned char known =
		    name_at == prefix.size() ? name.type : static_cast<unsigned char>(DT_UNKNOWN);
		if (show(records_fd, path + name_at, known, id_of(name), now) == shown::unreadable)
			++unread;
	}
	int status = listed;
	if (unread != 0) {
		say_records_unread(unread, prefix);
		status = cannot_read;
	}
	if (!whole) {
		say_cannot_read("the session directory ", listed_path);
		status = cannot_read;
	}
	return status;
}

// The words after --check: --user NAME and at most one prefix, in either
// order.  False where they are anything else.
bool check_arguments(int argc, char **argv, std::string_view &prefix, std::string_view &user)
{
	bool prefix_given = false;
	for (int i = 2; i < argc; ++i) {
		const std::string_view word = argv[i];
		if (word == "--user" && i + 1 < argc && user.empty() && argv[i + 1][0] != '\0') {
			user = argv[++i];
		} else if (word.empty() || word[0] != '-') {
			if (prefix_given)
				return false;
			prefix = word;
			prefix_given = true;
		} else {
			return false;
		}
	}
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc >= 2 && std::string_view(argv[1]) == "--check") {
		std::string_view prefix = session_dir_prefix();
		std::string_view user;
		if (check_arguments(argc, argv, prefix, user))
			return check_session_directory(prefix, user);
		(void)write_all(STDERR_FILENO, usage.data(), usage.size());
		return cannot_read;
	}
	if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
		if (argc == 2 &&
		    (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
			(void)write_all(STDOUT_FILENO, usage.data(), usage.size());
			return listed;
		}
		(void)write_all(STDERR_FILENO, usage.data(), usage.size());
		return cannot_read;
	}
	const std::string_view prefix = session_dir_prefix();
	const std::uint64_t now = uptime_seconds();
	const int status = argc == 2 ? check_one(prefix, argv[1], now) : list_all(prefix, now);
	flush_output();
	return output_failed ? cannot_read : status;
}
