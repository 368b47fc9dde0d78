/*
 * Joins prefixes and names into session paths, splits the directory part off the expected path
 * again, and probes the length limit, where a result of 0 means refusal.
 */
#include <gtest/gtest.h>

#include <string>

#include "session/paths.hpp"

namespace {

struct path_case {
	std::string prefix;
	std::string name;
	std::string path;
	// Counts the bytes up to and including the last '/': 5 for "/tmp/sabc", 0 without a slash.
	std::size_t directory_length;
	std::string directory;
};

TEST(SessionPath, IsThePrefixFollowedByTheNameCutAfter64Bytes)
{
	const std::string long_name = std::string(64, 'a') + "tail";
	const path_case cases[] = {
	    {"/var/run/session/", "abc123", "/var/run/session/abc123", 17, "/var/run/session/"},
	    {"/tmp/s", "abc", "/tmp/sabc", 5, "/tmp/"}, // A plain text prefix: no '/' added.
	    {"", "abc", "abc", 0, "."},                 // Relative to the working directory.
	    {"rel/", "abc", "rel/abc", 4, "rel/"},
	    {"/", "abc", "/abc", 1, "/"},
	    {"/d/", long_name, "/d/" + std::string(64, 'a'), 3, "/d/"},
	};
	for (const path_case &c : cases) {
		char path[path_room];
		const std::size_t length = session_path(c.prefix, c.name, path);
		EXPECT_EQ(std::string(path, length), c.path);
		EXPECT_EQ(path[length], '\0');
		EXPECT_EQ(directory_part_length(c.path), c.directory_length) << c.path;
		char directory[path_room];
		ASSERT_TRUE(directory_of(c.path, directory));
		EXPECT_STREQ(directory, c.directory.c_str());
	}
}

TEST(SessionPath, RefusesAPathThatCannotBeOpened)
{
	char path[path_room];
	// The prefix alone fills the buffer, leaving no byte for the name or the NUL.
	EXPECT_EQ(session_path(std::string(path_room, '/'), "abc", path), 0u);
	// The longest fit: path_room - 65 + 64 bytes, plus the NUL, is exactly path_room.
	EXPECT_GT(session_path(std::string(path_room - 65, '/'), std::string(64, 'a'), path), 0u);
}

} // namespace
