#include "session/clock.hpp"

#include <ctime>
#include <sys/sysinfo.h>

// The kernel's sysinfo() reports as uptime the boot-time clock in seconds,
// rounded up to the next whole second.  The same clock is read here through
// clock_gettime(), which needs no system call where the vDSO serves it, and
// rounded the same way, so the value is the one sysinfo() would give.
std::uint64_t uptime_seconds()
{
	timespec now{};
	if (::clock_gettime(CLOCK_BOOTTIME, &now) == 0)
		return static_cast<std::uint64_t>(now.tv_sec) + (now.tv_nsec != 0 ? 1 : 0);
	struct sysinfo info {};
	if (::sysinfo(&info) != 0)
		return 0; // Cannot happen with a valid buffer; 0 keeps every record.
	return static_cast<std::uint64_t>(info.uptime);
}

std::uint64_t uptime_nanoseconds()
{
	timespec now{};
	if (::clock_gettime(CLOCK_BOOTTIME, &now) == 0)
		return static_cast<std::uint64_t>(now.tv_sec) * nanoseconds_per_second +
		       static_cast<std::uint64_t>(now.tv_nsec);
	return uptime_seconds() * nanoseconds_per_second;
}

std::uint64_t seconds_of(std::uint64_t nanoseconds)
{
	return nanoseconds / nanoseconds_per_second +
	       (nanoseconds % nanoseconds_per_second != 0 ? 1 : 0);
}
