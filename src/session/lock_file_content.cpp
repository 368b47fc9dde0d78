/*
 * Converts a sweep bound to the lock file's bytes and back, and computes changes to it in memory,
 * with no I/O or locking of its own. lowered() puts a writer's due time into both due_seconds and
 * pending_seconds. stored() later replaces the first with a finished pass's result but folds in
 * the second, so a time written during the pass survives.
 */
#include "session/lock_file_content.hpp"

#include <cstring>

#include "session/clock.hpp"

namespace {

void encode_value(std::uint64_t value, unsigned char *bytes)
{
	const std::uint64_t halves[2] = {value, ~value};
	static_assert(sizeof halves == lock_file_value_size);
	std::memcpy(bytes, halves, sizeof halves);
}

bool decode_value(const unsigned char *bytes, std::uint64_t &value)
{
	std::uint64_t halves[2] = {};
	std::memcpy(halves, bytes, sizeof halves);
	// Sixteen zero bytes fail here too, since ~0 is not 0; `value` then stays untouched.
	if (halves[1] != ~halves[0])
		return false;
	value = halves[0];
	return true;
}

std::uint64_t earlier(std::uint64_t a, std::uint64_t b)
{
	return a < b ? a : b;
}

} // namespace

void encode_content(const sweep_bound &bound, unsigned char (&bytes)[lock_file_size])
{
	std::memcpy(bytes, lock_file_mark, lock_file_mark_size);
	encode_value(bound.due_seconds, bytes + due_at);
	encode_value(bound.pending_seconds, bytes + pending_at);
	encode_value(bound.passed_ns, bytes + passed_at);
	encode_value(lock_file_protocol, bytes + version_at);
}

content_kind decode_content(const unsigned char *bytes, std::size_t length, sweep_bound &bound)
{
	// The length test comes first, so no byte before version_at is read past `length`. On failure
	// `bound` may be partly overwritten.
	if (length < static_cast<std::size_t>(version_at) ||
	    std::memcmp(bytes, lock_file_mark, lock_file_mark_size) != 0 ||
	    !decode_value(bytes + due_at, bound.due_seconds) ||
	    !decode_value(bytes + pending_at, bound.pending_seconds) ||
	    !decode_value(bytes + passed_at, bound.passed_ns))
		return content_kind::not_the_programs;
	std::uint64_t version = 0;
	return length == lock_file_size && decode_value(bytes + version_at, version) &&
	               version == lock_file_protocol
	           ? content_kind::kept
	           : content_kind::lowered_only;
}

bool needs_lowering(const sweep_bound &bound, std::uint64_t due_seconds)
{
	return bound.due_seconds > due_seconds || bound.pending_seconds > due_seconds;
}

sweep_bound lowered(const sweep_bound &bound, std::uint64_t due_seconds)
{
	sweep_bound result = bound;
	result.due_seconds = earlier(bound.due_seconds, due_seconds);
	result.pending_seconds = earlier(bound.pending_seconds, due_seconds);
	return result;
}

sweep_bound stored(const sweep_bound &found, std::uint64_t due_seconds, std::uint64_t began_ns)
{
	sweep_bound result;
	// With due_seconds 300 and a pending 120, the result is 120; found.due_seconds is dropped, as
	// the pass has recomputed it.
	result.due_seconds = earlier(due_seconds, found.pending_seconds);
	result.pending_seconds = UINT64_MAX;
	result.passed_ns = began_ns;
	return result;
}

bool may_skip_pass(const sweep_bound &bound, std::uint64_t now_ns)
{
	// passed_ns <= now_ns must be tested before the subtraction, which would otherwise wrap
	// around.
	return seconds_of(now_ns) <= bound.due_seconds && bound.passed_ns <= now_ns &&
	       now_ns - bound.passed_ns < full_pass_interval_ns;
}
