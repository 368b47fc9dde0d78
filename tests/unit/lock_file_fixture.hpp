// A directory of a test's own, with the test's own open file descriptions
// of the lock file beside the unit's: they conflict with the unit's locks as
// another process's would.  This build of the core library waits for a
// moment where the program waits for seconds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "session/lock_file.hpp"

class LockFileTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		char pattern[] = "/tmp/lock-file-test-XXXXXX";
		ASSERT_NE(::mkdtemp(pattern), nullptr);
		path_ = pattern;
		dir_fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		ASSERT_GE(dir_fd_, 0);
	}

	void TearDown() override
	{
		let_go();
		::close(dir_fd_);
		const std::string remove = "rm -rf '" + path_ + "'";
		ASSERT_EQ(std::system(remove.c_str()), 0);
	}

	std::string at(const char *name) const
	{
		return path_ + "/" + name;
	}

	// Holds `length` bytes from `start` of the file `name` through an open
	// file description of the test's own, until let_go().
	void hold(off_t start, off_t length = 1, short type = F_WRLCK,
	          const char *name = lock_file_name)
	{
		const int fd = ::open(at(name).c_str(), O_RDWR | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		held_.push_back(fd);
		struct flock lock {};
		lock.l_type = type;
		lock.l_whence = SEEK_SET;
		lock.l_start = start;
		lock.l_len = length;
		ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
	}

	void let_go()
	{
		for (const int fd : held_)
			::close(fd);
		held_.clear();
	}

	// True when an open file description other than a new one of the test's
	// holds a lock on one of the bytes.
	bool held(off_t start, off_t length = 1, const char *name = lock_file_name) const
	{
		const int fd = ::open(at(name).c_str(), O_RDWR | O_CLOEXEC);
		struct flock lock {};
		lock.l_type = F_WRLCK;
		lock.l_whence = SEEK_SET;
		lock.l_start = start;
		lock.l_len = length;
		const bool found =
		    fd >= 0 && ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
		::close(fd);
		return found;
	}

	// Makes the lock file as a request does.
	void make_lock_file()
	{
		lock_file made = open_request_lock_file(dir_fd_);
		ASSERT_EQ(made.current(), lock_file::state::usable);
	}

	// The bound in the lock file, or a due time no written content holds.
	sweep_bound bound_of() const
	{
		unsigned char bytes[lock_file_size];
		const int fd = ::open(at(lock_file_name).c_str(), O_RDONLY | O_CLOEXEC);
		const ssize_t length = fd >= 0 ? ::read(fd, bytes, sizeof bytes) : -1;
		::close(fd);
		sweep_bound bound;
		bound.due_seconds = UINT64_MAX - 1;
		if (length > 0)
			(void)decode_content(bytes, static_cast<std::size_t>(length), bound);
		return bound;
	}

	// Writes `due` into the bound, as a writer whose record is due then,
	// leaving the rest as it is.
	void write_due(std::uint64_t due) const
	{
		const std::uint64_t value[2] = {due, ~due};
		const int fd = ::open(at(lock_file_name).c_str(), O_WRONLY | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(::pwrite(fd, value, sizeof value, due_at),
		          static_cast<ssize_t>(sizeof value));
		::close(fd);
	}

	std::string path_;
	int dir_fd_ = -1;
	std::vector<int> held_;
};

// How long a test waits at most for a thread of its own to get as far as a
// lock: on a loaded machine, a thread may be started long after it was made.
inline constexpr double thread_start_seconds = 10.0;

inline double seconds_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
