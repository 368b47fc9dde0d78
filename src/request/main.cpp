// session-register: a CGI program that creates or replaces a session record
// from the query string, answers with one plain-text line, and then sweeps
// the expired records out of the session directory.

#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

#include "common/messages.hpp"
#include "common/signals.hpp"
#include "common/system_calls.hpp"
#include "request/handler.hpp"
#include "session/paths.hpp"
#include "session/sweep.hpp"

namespace {

constexpr std::string_view response_header = "Content-Type: text/plain\r\n\r\n";
constexpr std::string_view ok_line = "OK";
constexpr std::string_view line_end = "\r\n";

// Room for the header, the longest message and the line end.
constexpr std::size_t response_room = 128;
static_assert(response_header.size() + longest_message_length + line_end.size() <= response_room);

// Writes the whole response at once: the header, then the result line.
void write_response(error_message result)
{
	const std::string_view line = result != nullptr ? std::string_view(result) : ok_line;
	char response[response_room];
	char *end = response;
	for (const std::string_view part : {response_header, line, line_end}) {
		for (const char c : part)
			*end++ = c;
	}
	(void)write_all(STDOUT_FILENO, response, static_cast<std::size_t>(end - response));
}

// Lets the web server see the end of the response, before the sweep.  It
// sees it once no descriptor of this process leads to it any more: standard
// output and standard error for a server that connects the program through
// pipes, and standard input as well for one that hands it a single socket as
// both input and output.  The program never reads standard input, so all
// three are pointed at /dev/null; they are pointed there rather than closed,
// so that no file opened later takes their numbers.  Standard input is
// closed first, so that /dev/null opens as descriptor 0, the lowest free
// one, and stands in for the other two as well.
void end_response()
{
	(void)close_fd(STDIN_FILENO);
	const int null_fd = open_at(AT_FDCWD, "/dev/null", O_RDWR);
	for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
		if (null_fd < 0)
			(void)close_fd(fd);
		else if (null_fd != fd)
			(void)retry_on_eintr([&] { return ::dup2(null_fd, fd); });
	}
	if (null_fd > STDERR_FILENO)
		(void)close_fd(null_fd);
}

} // namespace

int main()
{
	// 1. Respond: header and result line go out together, the header first.
	block_signals_of_a_request();
	record_directory directory = open_record_directory(session_dir_prefix());
	const error_message result = handle_request(std::getenv("QUERY_STRING"), directory);
	write_response(result);

	// 2. Block what servers send a CGI program that runs on after its
	//    response (before they can see its end, since some send it at
	//    once), let them see the end, and sweep on every path.
	block_signals_after_the_response();
	end_response();
	sweep_expired_sessions(directory);

	// 3. End: the kernel closes the directory and the lock file as the
	//    process exits, which lets go of the turn (leave_open_at_exit()).
	leave_open_at_exit(directory);
	return result != nullptr ? EXIT_FAILURE : EXIT_SUCCESS;
}
