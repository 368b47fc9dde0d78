// The property checks of the fuzz targets: a failed one aborts, which both
// libFuzzer and the corpus replay report as a crash with this message.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                      \
	do {                                                                                       \
		if (!(condition)) {                                                                \
			std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__,   \
			             #condition);                                                  \
			std::abort();                                                              \
		}                                                                                  \
	} while (0)
