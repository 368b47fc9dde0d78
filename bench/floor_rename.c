/*
 * The floor of a request that writes its record: a static C program that
 * makes a temporary beside the record with O_EXCL, writes a fixed record to
 * it in one write, renames it over the record and then writes the response.
 * The record is named SESSION_DIR followed by the session ID of
 * QUERY_STRING, and the temporary by the ID and the process ID, so that
 * requests at once never share one.  It has no checks, no clock, no lock and
 * no sweep: what a request costs that only replaces its record.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char record[] = "URL='/status/page'\nCREATED=100000\nVALIDTIME=600\n"
                             "VALIDTO=100600\nDURATION=0\nREFRESH=30\nPARAMETERS='0'\n";
static const char ok[] = "Content-Type: text/plain\r\n\r\nOK\r\n";
static const char failed[] =
    "Content-Type: text/plain\r\n\r\nERROR: Failed to write sessioninfo\r\n";

/* Appends the decimal digits of n at out; yields the end. */
static char *decimal(char *out, unsigned long n)
{
	char digits[24];
	size_t count = 0;
	do {
		digits[count++] = (char)('0' + n % 10);
		n /= 10;
	} while (n != 0);
	while (count > 0)
		*out++ = digits[--count];
	return out;
}

int main(void)
{
	const char *dir = getenv("SESSION_DIR");
	const char *query = getenv("QUERY_STRING");
	const char *id = query != NULL ? strstr(query, "sessionid=") : NULL;
	if (dir == NULL || id == NULL)
		return write(1, failed, sizeof failed - 1) < 0 ? 2 : 1;
	id += 10;
	const size_t dir_length = strlen(dir);
	const size_t id_length = strcspn(id, "&");
	if (dir_length + id_length + 32 > 4096)
		return write(1, failed, sizeof failed - 1) < 0 ? 2 : 1;

	char path[4096], temporary[4096];
	memcpy(path, dir, dir_length);
	memcpy(path + dir_length, id, id_length);
	path[dir_length + id_length] = '\0';
	char *end = temporary;
	memcpy(end, dir, dir_length);
	end += dir_length;
	*end++ = '.';
	memcpy(end, id, id_length);
	end += id_length;
	*end++ = '.';
	end = decimal(end, (unsigned long)getpid());
	*end = '\0';

	const int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
	if (fd < 0)
		return write(1, failed, sizeof failed - 1) < 0 ? 2 : 1;
	const int written = write(fd, record, sizeof record - 1) == (ssize_t)(sizeof record - 1);
	if (close(fd) != 0 || !written || rename(temporary, path) != 0) {
		unlink(temporary);
		return write(1, failed, sizeof failed - 1) < 0 ? 2 : 1;
	}
	return write(1, ok, sizeof ok - 1) == (ssize_t)(sizeof ok - 1) ? 0 : 1;
}
