/* The process floor: a static C program that only writes the response. */
#include <unistd.h>

int main(void)
{
	static const char response[] = "Content-Type: text/plain\r\n\r\nOK\r\n";
	return write(1, response, sizeof response - 1) == (ssize_t)(sizeof response - 1) ? 0 : 1;
}
