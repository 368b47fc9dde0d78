// The one owner of a file descriptor: it closes the descriptor when it goes
// out of scope, so that no path of a function that opens one can forget to.
// Move-only, header-only, and needs no run-time support.
#pragma once

#include <cerrno>
#include <unistd.h>

struct descriptor {
	int fd = -1;

	descriptor() = default;
	explicit descriptor(int opened) : fd(opened) {}
	descriptor(const descriptor &) = delete;
	descriptor &operator=(const descriptor &) = delete;
	descriptor(descriptor &&other) noexcept : fd(other.fd) { other.fd = -1; }
	descriptor &operator=(descriptor &&other) noexcept
	{
		if (this != &other) {
			close();
			fd = other.fd;
			other.fd = -1;
		}
		return *this;
	}
	~descriptor() { close(); }

	bool is_open() const { return fd >= 0; }

	// Closes the descriptor now and yields true when close() reported no
	// error.  Linux frees the descriptor even when close() fails, EINTR
	// included, so it is never closed twice; EINTR counts as success, any
	// other error (a deferred write error, say) as failure.
	bool close()
	{
		if (fd < 0)
			return true;
		const int closing = fd;
		fd = -1;
		return ::close(closing) == 0 || errno == EINTR;
	}
};
