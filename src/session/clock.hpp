// The clock of the session store: the uptime clock of the records, of the
// temporaries' ages, of the sweep turns' stamps and of the sweep's bound.
#pragma once

#include <cstdint>

inline constexpr std::uint64_t nanoseconds_per_second = 1'000'000'000;

// The system's uptime in whole seconds: the value of the uptime field that
// sysinfo() reports.  CREATED, VALIDTO and the sweep's reference time all
// count on it; it starts again from 0 when the system restarts, and no one
// sets it, so it never jumps as the wall clock does.
std::uint64_t uptime_seconds();

// The same clock in nanoseconds, and the whole seconds that uptime_seconds()
// would give at that moment (the nanoseconds rounded up).
std::uint64_t uptime_nanoseconds();
std::uint64_t seconds_of(std::uint64_t nanoseconds);
