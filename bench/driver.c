/*
 * Runs two commands alternately and compares their wall time per run.
 *
 *   driver ROUNDS RUNS A-COMMAND... -- B-COMMAND...
 *
 * Each round runs A RUNS times and B RUNS times, in the order ABBA so that
 * drift falls on both alike, each run a fresh process with standard output
 * on /dev/null, all on the processor the driver started on.  For every round it prints one line:
 *   round A_SECONDS_PER_RUN B_SECONDS_PER_RUN
 *
 *   driver --peak RUNS COMMAND...
 *
 * prints the peak resident memory (VmHWM, in KB) of each of RUNS runs of the
 * command, read when the process exits.  The resource usage that wait4()
 * reports is no good for this: it counts the memory of the spawning process
 * before the exec too.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Runs argv `runs` times and adds the time to *seconds. */
static void run(char **argv, int runs, double *seconds)
{
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
	const double start = now();
	for (int i = 0; i < runs; ++i) {
		pid_t pid;
		if (posix_spawn(&pid, argv[0], &actions, NULL, argv, environ) != 0) {
			perror(argv[0]);
			exit(2);
		}
		int status;
		if (waitpid(pid, &status, 0) != pid) {
			perror("waitpid");
			exit(2);
		}
	}
	*seconds += now() - start;
	posix_spawn_file_actions_destroy(&actions);
}

/* The VmHWM of a traced process that is about to exit, in KB. */
static long high_water_kb(pid_t pid)
{
	char path[64], line[256];
	snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
	FILE *status = fopen(path, "r");
	long kb = -1;
	while (status != NULL && fgets(line, sizeof line, status) != NULL)
		if (strncmp(line, "VmHWM:", 6) == 0)
			kb = atol(line + 6);
	if (status != NULL)
		fclose(status);
	return kb;
}

static long peak_kb(char **argv)
{
	const pid_t pid = fork();
	if (pid == 0) {
		const int null_fd = open("/dev/null", O_WRONLY);
		dup2(null_fd, 1);
		ptrace(PTRACE_TRACEME, 0, NULL, NULL);
		execve(argv[0], argv, environ);
		_exit(127);
	}
	int status;
	waitpid(pid, &status, 0); /* Stopped at the exec. */
	ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)PTRACE_O_TRACEEXIT);
	ptrace(PTRACE_CONT, pid, NULL, NULL);
	long kb = -1;
	for (;;) {
		if (waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status))
			break;
		int deliver = 0;
		if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
			kb = high_water_kb(pid);
		else if (WIFSTOPPED(status))
			deliver = WSTOPSIG(status);
		ptrace(PTRACE_CONT, pid, NULL, (void *)(long)deliver);
	}
	return kb;
}

int main(int argc, char **argv)
{
	if (argc >= 4 && strcmp(argv[1], "--peak") == 0) {
		const int runs = atoi(argv[2]);
		for (int i = 0; i < runs; ++i)
			printf("%ld\n", peak_kb(argv + 3));
		return 0;
	}
	if (argc < 5) {
		fprintf(stderr, "usage: %s ROUNDS RUNS A... -- B...\n", argv[0]);
		return 2;
	}
	/* Both sides run on one processor, so that neither gains from moving. */
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
	sched_setaffinity(0, sizeof one, &one);

	const int rounds = atoi(argv[1]);
	const int runs = atoi(argv[2]);
	char **a = argv + 3;
	char **b = NULL;
	for (int i = 3; i < argc; ++i) {
		if (strcmp(argv[i], "--") == 0) {
			argv[i] = NULL;
			b = argv + i + 1;
		}
	}
	if (b == NULL || *b == NULL) {
		fprintf(stderr, "no B command\n");
		return 2;
	}
	for (int r = 0; r < rounds; ++r) {
		double ta = 0, tb = 0;
		const int half = runs / 2 > 0 ? runs / 2 : 1;
		const int rest = runs - half > 0 ? runs - half : 1;
		run(a, half, &ta);
		run(b, half, &tb);
		run(b, rest, &tb);
		run(a, rest, &ta);
		printf("%d %.9f %.9f\n", r, ta / (half + rest), tb / (half + rest));
		fflush(stdout);
	}
	return 0;
}
