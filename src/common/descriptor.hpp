// The one owner of a file descriptor: it closes the descriptor when it goes
// out of scope, so that no path of a function that opens one can forget to.
// Move-only, header-only, and needs no run-time support.
#pragma once

#include <cerrno>
#include <unistd.h>

class descriptor {
      public:
	descriptor() = default;
	explicit descriptor(int opened) : fd_(opened)
	{}
	descriptor(const descriptor &) = delete;
	descriptor &operator=(const descriptor &) = delete;
	descriptor(descriptor &&other) noexcept : fd_(other.fd_)
	{
		other.fd_ = -1;
	}
	descriptor &operator=(descriptor &&other) noexcept
	{
		if (this != &other) {
			(void)close();
			fd_ = other.fd_;
			other.fd_ = -1;
		}
		return *this;
	}
	~descriptor()
	{
		(void)close();
	}

	// The descriptor, or -1 when none is open.
	int get() const
	{
		return fd_;
	}

	bool is_open() const
	{
		return fd_ >= 0;
	}

	// Gives the descriptor up without closing it, for a process that ends
	// now: the kernel closes what the process leaves open as it exits.
	void release()
	{
		fd_ = -1;
	}

	// Closes the descriptor now and yields true when close() reported no
	// error.  Linux frees the descriptor even when close() fails, EINTR
	// included, so it is never closed twice; EINTR counts as success, any
	// other error (a deferred write error, say) as failure.
	bool close()
	{
		if (fd_ < 0)
			return true;
		const int closing = fd_;
		fd_ = -1;
		return ::close(closing) == 0 || errno == EINTR;
	}

      private:
	int fd_ = -1;
};
