// The one clock of the session store.
#pragma once

#include <cstdint>

// The system's uptime in whole seconds: the value of the uptime field that
// sysinfo() reports.  CREATED, VALIDTO and the sweep's reference time all
// count on it; it starts again from 0 when the system restarts.
std::uint64_t uptime_seconds();
