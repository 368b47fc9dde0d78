// The clocks of the session store: the uptime clock of the records, and the
// wall clock that file times are kept on.
#pragma once

#include <cstdint>

// The system's uptime in whole seconds: the value of the uptime field that
// sysinfo() reports.  CREATED, VALIDTO and the sweep's reference time all
// count on it; it starts again from 0 when the system restarts.
std::uint64_t uptime_seconds();

// The wall clock in whole seconds since the epoch, as file modification times
// count.  Used only to tell the age of a file; records never hold it.
std::int64_t wall_clock_seconds();

// True when the wall-clock time `then` lies more than `seconds` before `now`.
// A `then` after `now` (the clock was set back since) is not older; a
// difference too large for the type counts as the oldest or the newest time
// there is.
inline bool is_older_than(std::int64_t then, std::int64_t now, std::int64_t seconds)
{
	std::int64_t age = 0;
	if (__builtin_sub_overflow(now, then, &age))
		return then < 0;
	return age > seconds;
}
