#include <sys/sysinfo.h>

#include "session/record.hpp"

std::uint64_t uptime_seconds()
{
	struct sysinfo info {};
	if (::sysinfo(&info) != 0)
		return 0; // Cannot happen with a valid buffer; 0 keeps every record.
	return static_cast<std::uint64_t>(info.uptime);
}
