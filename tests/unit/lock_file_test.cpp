#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <sys/stat.h>

#include "session/lock_file.hpp"

namespace {

struct stat status_of(mode_t mode, uid_t owner, nlink_t links = 1)
{
	struct stat status {};
	status.st_mode = mode;
	status.st_uid = owner;
	status.st_nlink = links;
	return status;
}

struct trust_case {
	const char *what;
	mode_t mode;
	uid_t owner;
	nlink_t links;
	uid_t user;
	uid_t directory_owner;
	bool trusted;
};

TEST(LockFile, IsTrustedOnlyAsTheProgramMakesIt)
{
	constexpr uid_t www = 33;
	constexpr uid_t nobody = 65534;
	const trust_case cases[] = {
	    {"the user's own", S_IFREG | 0600, www, 1, www, www, true},
	    {"the directory owner's, for root by hand", S_IFREG | 0600, www, 1, 0, www, true},
	    {"the user's, in another's directory", S_IFREG | 0600, www, 1, www, 0, true},
	    {"read by the group", S_IFREG | 0640, www, 1, www, www, true},
	    {"another user's", S_IFREG | 0600, nobody, 1, www, www, false},
	    {"another user's, for root", S_IFREG | 0600, nobody, 1, 0, www, false},
	    {"written by the group", S_IFREG | 0660, www, 1, www, www, false},
	    {"written by anybody", S_IFREG | 0606, www, 1, www, www, false},
	    {"linked twice", S_IFREG | 0600, www, 2, www, www, false},
	    {"a FIFO", S_IFIFO | 0600, www, 1, www, www, false},
	    {"a directory", S_IFDIR | 0700, www, 1, www, www, false},
	    {"a link", S_IFLNK | 0777, www, 1, www, www, false},
	};
	for (const trust_case &c : cases)
		EXPECT_EQ(trusted_lock_file(status_of(c.mode, c.owner, c.links), c.user,
		                            c.directory_owner),
		          c.trusted)
		    << c.what;
}

TEST(LockFile, OnlyErrorsOfNoLocksAtAllLetARequestGoUnguarded)
{
	const std::pair<int, lock_result> cases[] = {
	    {EAGAIN, lock_result::busy},        {EACCES, lock_result::busy},
	    {EINVAL, lock_result::unsupported}, {EOPNOTSUPP, lock_result::unsupported},
	    {ENOSYS, lock_result::unsupported}, {ENOLCK, lock_result::failed},
	    {ENOMEM, lock_result::failed},      {EDEADLK, lock_result::failed},
	    {EBADF, lock_result::failed},       {EINTR, lock_result::failed},
	    {EIO, lock_result::failed},
	};
	for (const auto &[error, result] : cases)
		EXPECT_EQ(lock_error_result(error), result) << error;
}

TEST(TurnStamp, IsReadBackOnlyWhole)
{
	for (const std::uint64_t uptime : {std::uint64_t{0}, std::uint64_t{4711}, UINT64_MAX}) {
		unsigned char stamp[turn_stamp_size];
		encode_turn_stamp(uptime, stamp);
		std::uint64_t read = 1;
		ASSERT_TRUE(decode_turn_stamp(stamp, read));
		EXPECT_EQ(read, uptime);
		// A write caught half done: any byte of either half not yet the new one.
		for (std::size_t at = 0; at < turn_stamp_size; ++at) {
			unsigned char torn[turn_stamp_size];
			std::copy(std::begin(stamp), std::end(stamp), torn);
			torn[at] ^= 0x5a;
			EXPECT_FALSE(decode_turn_stamp(torn, read)) << uptime << " byte " << at;
		}
	}
	const unsigned char zeros[turn_stamp_size] = {};
	std::uint64_t read = 0;
	EXPECT_FALSE(decode_turn_stamp(zeros, read)); // A file with no stamp in it.
}

} // namespace
