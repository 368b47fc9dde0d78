#include "session/record_directory.hpp"

#include "common/system_calls.hpp"
#include "session/paths.hpp"

record_directory open_record_directory(std::string_view prefix)
{
	record_directory directory;
	directory.prefix = prefix;
	char path[path_room];
	if (directory_of(prefix, path))
		directory.fd = above_standard_descriptors(open_directory(path));
	if (directory.fd.is_open())
		directory.lock = open_request_lock_file(directory.fd.get());
	return directory;
}

void leave_open_at_exit(record_directory &directory)
{
	directory.fd.release();
	directory.lock.leave_open_at_exit();
}
