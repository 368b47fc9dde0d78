#include "session/temporary.hpp"

#include "common/text.hpp"

namespace {

// Process IDs on Linux are positive and at most 2^22; anything that does not
// fit a pid_t cannot be one.
constexpr std::uint64_t largest_pid = INT_MAX;

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

} // namespace

std::size_t format_temporary_name(std::string_view name, std::uint64_t pid, unsigned attempt,
                                  char (&temporary)[temporary_room])
{
	if (name.empty() || attempt >= temporary_attempts)
		return 0;
	// '.', the name, '.', the process ID, '.', one digit.
	const std::size_t fixed = 3 + decimal_length(pid) + 1;
	name = text_from(name, 0, NAME_MAX - fixed);
	char *end = put_text(temporary, ".");
	end = put_text(end, name);
	end = put_text(end, ".");
	end = put_decimal(end, pid);
	end = put_text(end, ".");
	end = put_decimal(end, attempt);
	*end = '\0';
	return fixed + name.size();
}

bool is_temporary_name(std::string_view entry)
{
	// 1. ".", a name of at least one byte, ".": the shortest is ".n.1.0".
	if (entry.size() < 6 || entry[0] != '.')
		return false;

	// 2. The attempt number: one digit below the number of attempts, after
	//    the last '.'.
	const std::size_t attempt_dot = entry.size() - 2;
	if (entry[attempt_dot] != '.' || !is_digit(entry.back()) ||
	    static_cast<unsigned>(entry.back() - '0') >= temporary_attempts)
		return false;

	// 3. The process ID: digits without a leading zero, after the '.' before.
	std::size_t pid_at = attempt_dot;
	while (pid_at > 0 && is_digit(entry[pid_at - 1]))
		--pid_at;
	const std::size_t digits = attempt_dot - pid_at;
	if (digits == 0 || digits > decimal_length(largest_pid) || entry[pid_at] == '0')
		return false;
	if (pid_at < 3 || entry[pid_at - 1] != '.')
		return false; // No '.' before the digits, or an empty name.
	std::uint64_t pid = 0;
	for (std::size_t i = pid_at; i < attempt_dot; ++i)
		pid = pid * 10 + static_cast<std::uint64_t>(entry[i] - '0');
	return pid <= largest_pid;
}
