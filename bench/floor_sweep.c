/*
 * The syscall floor of a sweep: a static C program that lists a directory
 * and, for each entry whose name does not begin with '.', does openat, one
 * read of 512 bytes, and close, relative to the directory descriptor.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc != 2)
		return 2;
	DIR *dir = opendir(argv[1]);
	if (dir == NULL)
		return 1;
	const int dir_fd = dirfd(dir);
	char content[513];
	struct dirent *entry;
	while ((entry = readdir(dir)) != NULL) {
		if (entry->d_name[0] == '.')
			continue;
		const int fd = openat(dir_fd, entry->d_name, O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			continue;
		(void)!read(fd, content, 512);
		close(fd);
	}
	closedir(dir);
	return 0;
}
