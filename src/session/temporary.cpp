#include "session/temporary.hpp"

#include <cstring>
#include <sys/auxv.h>
#include <unistd.h>

#include "common/text.hpp"

namespace {

// Process IDs on Linux are positive and at most 2^22; anything that does not
// fit a pid_t cannot be one.
constexpr std::uint64_t largest_pid = INT_MAX;

constexpr char hex_digits[] = "0123456789abcdef";

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

bool is_hex_digit(char c)
{
	return is_digit(c) || (c >= 'a' && c <= 'f');
}

// Reads the plain decimal number that ends just before `end` in `text`
// (digits without a leading zero, or "0" alone) and yields where it begins,
// or 0 when there is none or it exceeds `largest`.
std::size_t number_before(std::string_view text, std::size_t end, std::uint64_t largest,
                          std::uint64_t &value)
{
	std::size_t begin = end;
	while (begin > 0 && is_digit(text[begin - 1]))
		--begin;
	const std::size_t digits = end - begin;
	if (digits == 0 || (digits > 1 && text[begin] == '0') ||
	    digits > decimal_length(UINT64_MAX))
		return 0;
	value = 0;
	for (std::size_t i = begin; i < end; ++i) {
		const auto digit = static_cast<std::uint64_t>(text[i] - '0');
		if (__builtin_mul_overflow(value, 10, &value) ||
		    __builtin_add_overflow(value, digit, &value))
			return 0;
	}
	return value <= largest ? begin : 0;
}

} // namespace

std::size_t format_temporary_name(std::string_view name, const temporary_identity &identity,
                                  char (&temporary)[temporary_room])
{
	if (name.empty())
		return 0;
	// '.', the name, then '.' before each of the three numbers, within a
	// directory entry.
	const std::size_t fixed = 4 + decimal_length(identity.created) +
	                          decimal_length(identity.pid) + temporary_random_digits;
	text_out out = text_into(temporary);
	put_text(out, ".");
	put_text(out, text_from(name, 0, NAME_MAX - fixed));
	put_text(out, ".");
	put_decimal(out, identity.created);
	put_text(out, ".");
	put_decimal(out, identity.pid);
	put_text(out, ".");
	char random[temporary_random_digits];
	for (std::size_t i = 0; i < temporary_random_digits; ++i)
		random[i] =
		    hex_digits[(identity.random >> (4 * (temporary_random_digits - 1 - i))) & 0xf];
	put_text(out, std::string_view(random, temporary_random_digits));
	return end_text(out, temporary);
}

bool parse_temporary_name(std::string_view entry, std::uint64_t &created)
{
	// From the end: the random digits and the '.' before them.
	if (entry.size() < temporary_random_digits + 1 || entry[0] != '.')
		return false;
	std::size_t at = entry.size() - temporary_random_digits;
	for (std::size_t i = at; i < entry.size(); ++i)
		if (!is_hex_digit(entry[i]))
			return false;
	if (entry[--at] != '.')
		return false;

	// The process ID, and the '.' before it.
	std::uint64_t pid = 0;
	at = number_before(entry, at, largest_pid, pid);
	if (at == 0 || pid == 0 || entry[--at] != '.')
		return false;

	// The uptime it was made at, the '.' before it, and a name of at least
	// one byte between that and the leading '.'.
	std::uint64_t uptime = 0;
	at = number_before(entry, at, UINT64_MAX, uptime);
	if (at < 3 || entry[at - 1] != '.')
		return false;
	created = uptime;
	return true;
}

bool temporary_is_stale(std::uint64_t created, std::uint64_t now)
{
	return created > now || now - created > stale_temporary_seconds;
}

temporary_identity this_process_temporary(std::uint64_t created)
{
	temporary_identity identity;
	identity.created = created;
	identity.pid = static_cast<std::uint64_t>(::getpid());
	// The kernel hands every program sixteen random bytes at its start
	// (AT_RANDOM), which cost no system call to read, where getrandom(2)
	// would cost one in every writer.  The C library keeps secrets in them
	// (glibc its stack-protector canary in the first half and its pointer
	// guard in the second, musl its canary in the first and its allocator's
	// secret in the second), so the name carries the exclusive or of the two
	// halves.  That shows neither half to whoever may list the directory,
	// but it shows their relation: with one half, the other.  Learning one
	// takes reading this process's memory while it runs, through a fault of
	// its own, and a name outlives its process only where the process was
	// killed, and its secrets with it.
	// The auxiliary vector hands the address over as a number.
	// NOLINTNEXTLINE(performance-no-int-to-ptr)
	const auto *bytes = reinterpret_cast<const unsigned char *>(::getauxval(AT_RANDOM));
	if (bytes != nullptr) {
		std::uint64_t low = 0;
		std::uint64_t high = 0;
		std::memcpy(&low, bytes, sizeof low);
		std::memcpy(&high, bytes + sizeof low, sizeof high);
		identity.random = low ^ high;
	}
	return identity;
}
