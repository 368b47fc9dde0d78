// The clock of the session store: the uptime clock of the records, of the
// temporaries' ages and of the sweep turns' trust.
#pragma once

#include <cstdint>

// The system's uptime in whole seconds: the value of the uptime field that
// sysinfo() reports.  CREATED, VALIDTO and the sweep's reference time all
// count on it; it starts again from 0 when the system restarts, and no one
// sets it, so it never jumps as the wall clock does.
std::uint64_t uptime_seconds();
