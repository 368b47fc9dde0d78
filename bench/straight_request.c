/*
 * The straightforward program: a request's whole work written the plain way
 * in C, for the benchmark to compare against.  It writes the response
 * through stdio, finds the fields with strstr(), decodes the url, formats the
 * record with snprintf(), writes it to a temporary and renames it into
 * place, then sweeps the directory with opendir()/readdir(), reading the
 * first 512 bytes of each entry and deleting the expired ones.  It does what
 * the program does for a good request, without the program's checks.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <unistd.h>

static unsigned long count_after(const char *rest, const char *key)
{
	const char *at = strstr(rest, key);
	return at ? strtoul(at + strlen(key), NULL, 10) : 0;
}

static int hex(int c)
{
	return c >= '0' && c <= '9' ? c - '0' : (c & ~32) - 55;
}

int main(void)
{
	fputs("Content-Type: text/plain\r\n\r\n", stdout);
	const char *query = getenv("QUERY_STRING");
	const char *dir = getenv("SESSION_DIR");
	if (dir == NULL)
		dir = "/var/run/session/";
	const char *id = query ? strstr(query, "sessionid=") : NULL;
	const char *rest = id ? strchr(id, '&') : NULL;
	const char *url = rest ? strstr(rest, "&url=") : NULL;
	if (url == NULL) {
		puts("ERROR: Must specify url\r");
		return 1;
	}
	char name[65], value[512];
	snprintf(name, sizeof name, "%.*s", (int)(rest - id - 10), id + 10);
	size_t out = 0;
	for (const char *p = url + 5; *p && *p != '&' && out < sizeof value - 1; ++p) {
		if (p[0] == '%' && p[1] && p[2]) {
			value[out++] = (char)(16 * hex(p[1]) + hex(p[2]));
			p += 2;
		} else {
			value[out++] = *p;
		}
	}
	value[out] = '\0';
	unsigned long validtime = count_after(rest, "&validtime=");
	if (validtime == 0)
		validtime = 30;
	struct sysinfo info;
	sysinfo(&info);
	const unsigned long created = (unsigned long)info.uptime;

	char record[512], path[4096], temporary[4096];
	const int length =
	    snprintf(record, sizeof record,
	             "URL='%s'\nCREATED=%lu\nVALIDTIME=%lu\nVALIDTO=%lu\n"
	             "DURATION=%lu\nREFRESH=%lu\nPARAMETERS='%s'\n",
	             value, created, validtime, created + validtime,
	             count_after(rest, "&duration="), count_after(rest, "&refresh="), "0");
	snprintf(path, sizeof path, "%s%s", dir, name);
	snprintf(temporary, sizeof temporary, "%s.%s.%d", dir, name, (int)getpid());
	const int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
	if (fd < 0 || write(fd, record, (size_t)length) != length || close(fd) != 0 ||
	    rename(temporary, path) != 0) {
		puts("ERROR: Failed to write sessioninfo\r");
		return 1;
	}
	puts("OK\r");
	fflush(stdout);

	DIR *listing = opendir(dir);
	if (listing == NULL)
		return 0;
	sysinfo(&info);
	const unsigned long now = (unsigned long)info.uptime;
	struct dirent *entry;
	while ((entry = readdir(listing)) != NULL) {
		if (entry->d_name[0] == '.')
			continue;
		snprintf(path, sizeof path, "%s%s", dir, entry->d_name);
		const int file = open(path, O_RDONLY);
		if (file < 0)
			continue;
		char content[513];
		const ssize_t got = read(file, content, 512);
		close(file);
		if (got < 0)
			continue;
		content[got] = '\0';
		for (char *line = content; line != NULL; line = strchr(line, '\n')) {
			if (*line == '\n')
				++line;
			if (strncmp(line, "VALIDTO=", 8) == 0) {
				const unsigned long validto = strtoul(line + 8, NULL, 10);
				if (validto != 0 && now > validto)
					unlink(path);
				break;
			}
		}
	}
	closedir(listing);
	return 0;
}
