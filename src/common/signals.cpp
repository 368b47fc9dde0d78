#include "common/signals.hpp"

#include <initializer_list>
#include <sys/time.h>

namespace {

// After its time is up, a wait alarm rings again this often, so that a
// wait whose alarm rang just before it blocked is still cut short.
constexpr suseconds_t alarm_repeat_us = 100'000;

volatile std::sig_atomic_t alarm_rang = 0;

void note_alarm(int)
{
	alarm_rang = 1;
}

sigset_t only(std::initializer_list<int> numbers)
{
	sigset_t set;
	sigemptyset(&set);
	for (const int number : numbers)
		sigaddset(&set, number);
	return set;
}

// Blocks the signals for the rest of the process: they stay pending and go
// with it, so their action never happens.  One call for them all, where
// changing each one's action would take a call each.
void block(std::initializer_list<int> numbers)
{
	const sigset_t set = only(numbers);
	(void)::sigprocmask(SIG_BLOCK, &set, nullptr); // Fails only for a bad argument.
}

} // namespace

void block_signals_of_a_request()
{
	block({SIGPIPE, SIGXFSZ});
}

void block_signals_after_the_response()
{
	block({SIGTERM, SIGABRT, SIGALRM});
}

void hold_termination_signals(sigset_t &saved)
{
	const sigset_t held = only({SIGTERM, SIGHUP, SIGINT});
	// sigprocmask() fails only for an invalid argument.
	(void)::sigprocmask(SIG_BLOCK, &held, &saved);
}

void release_termination_signals(const sigset_t &saved)
{
	(void)::sigprocmask(SIG_SETMASK, &saved, nullptr);
}

bool start_wait_alarm(unsigned seconds, wait_alarm &alarm)
{
	struct sigaction on_alarm {};
	on_alarm.sa_handler = note_alarm; // No SA_RESTART: the wait ends.
	if (::sigaction(SIGALRM, &on_alarm, &alarm.saved_action) != 0)
		return false;
	const sigset_t alarm_only = only({SIGALRM});
	(void)::sigprocmask(SIG_UNBLOCK, &alarm_only, &alarm.saved_mask);
	alarm_rang = 0;
	itimerval timer{};
	timer.it_value.tv_sec = static_cast<time_t>(seconds);
	timer.it_interval.tv_usec = alarm_repeat_us;
	(void)::setitimer(ITIMER_REAL, &timer, nullptr); // Fails only for a bad argument.
	return true;
}

bool wait_alarm_rang()
{
	return alarm_rang != 0;
}

void stop_wait_alarm(const wait_alarm &alarm)
{
	const itimerval stopped{};
	(void)::setitimer(ITIMER_REAL, &stopped, nullptr);
	(void)::sigprocmask(SIG_SETMASK, &alarm.saved_mask, nullptr);
	(void)::sigaction(SIGALRM, &alarm.saved_action, nullptr);
}
