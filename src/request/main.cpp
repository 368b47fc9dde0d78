// session-register: a CGI program that creates or replaces a session record
// from the query string, answers with one plain-text line, and then sweeps
// the expired records out of the session directory.

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

#include "common/messages.hpp"
#include "request/handler.hpp"
#include "session/io.hpp"
#include "session/sweep.hpp"

namespace {

constexpr std::string_view response_header = "Content-Type: text/plain\r\n\r\n";
constexpr std::string_view ok_line = "OK";
constexpr std::string_view line_end = "\r\n";

// Room for the header, the longest message and the line end.
constexpr std::size_t response_room = 128;
static_assert(response_header.size() + longest_message_length + line_end.size() <= response_room);

void ignore_signal(int number)
{
	struct sigaction action {};
	action.sa_handler = SIG_IGN;
	(void)::sigaction(number, &action, nullptr);
}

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

// Ends the response before the sweep.  The web server sees the end of the
// response once no descriptor of this process leads to it any more: standard
// output and standard error for a server that connects the program through
// pipes, and standard input as well for one that hands it a single socket as
// both input and output.  The program never reads standard input, so all
// three are pointed at /dev/null; they are pointed there rather than closed,
// so that no file opened later takes their numbers.
//
// Web servers end a CGI program that is still running after its response:
// lighttpd and Apache send SIGTERM (Apache SIGKILL three seconds later,
// which nothing stops), civetweb sends SIGABRT, and mini_httpd starts the
// program with an alarm pending whose SIGALRM would end it after five
// minutes.  From here on none of them may cut the sweep short, so all three
// are ignored first.  The wait for a sweep turn sets its own SIGALRM action
// and alarm while it waits, and puts this one back after.
void finish_response()
{
	for (const int number : {SIGTERM, SIGABRT, SIGALRM})
		ignore_signal(number);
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
	// A client that went away must not stop the request before its record is
	// written and the sweep has run, and a file-size limit must make the
	// record's write fail (EFBIG) rather than end the process.
	ignore_signal(SIGPIPE);
	ignore_signal(SIGXFSZ);

	// 1. Header and result line go out together, the header first.
	const error_message result = handle_request(std::getenv("QUERY_STRING"));
	write_response(result);

	// 2. Let the server finish the response, then sweep on every path.
	finish_response();
	sweep_expired_sessions();
	return result != nullptr ? EXIT_FAILURE : EXIT_SUCCESS;
}
