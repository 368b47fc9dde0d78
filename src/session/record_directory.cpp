#include "session/record_directory.hpp"

#include "common/system_calls.hpp"
#include "session/paths.hpp"

bool open_record_directory(std::string_view prefix, record_directory &directory)
{
	if (!directory.tried) {
		directory.tried = true;
		char path[path_room];
		if (directory_of(prefix, path))
			directory.fd = open_directory(path);
		if (directory.fd.is_open())
			directory.lock = open_lock_file(directory.fd.get());
	}
	return directory.fd.is_open();
}
