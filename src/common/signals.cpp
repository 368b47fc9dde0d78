#include "common/signals.hpp"

#include <cstddef>

namespace {

volatile std::sig_atomic_t alarm_rang = 0;

void note_alarm(int)
{
	alarm_rang = 1;
}

// The set of exactly the signals `numbers`.
template <std::size_t count> sigset_t set_of(const int (&numbers)[count])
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
template <std::size_t count> void block(const int (&numbers)[count])
{
	const sigset_t set = set_of(numbers);
	(void)::sigprocmask(SIG_BLOCK, &set, nullptr); // Fails only for a bad argument.
}

} // namespace

void block_signals_of_a_request()
{
	block(signals_blocked_throughout);
}

void block_signals_after_the_response()
{
	block(signals_blocked_after_the_response);
}

void hold_every_signal(sigset_t &saved)
{
	sigset_t every;
	sigfillset(&every); // The kernel leaves SIGKILL and SIGSTOP out itself.
	// sigprocmask() fails only for an invalid argument.
	(void)::sigprocmask(SIG_BLOCK, &every, &saved);
}

void release_held_signals(const sigset_t &saved)
{
	(void)::sigprocmask(SIG_SETMASK, &saved, nullptr);
}

bool start_wait_alarm(unsigned seconds, wait_alarm &alarm)
{
	struct sigaction on_alarm {};
	on_alarm.sa_handler = note_alarm; // No SA_RESTART: the wait ends.
	if (::sigaction(SIGALRM, &on_alarm, &alarm.saved_action) != 0)
		return false;
	constexpr int alarm_signal[] = {SIGALRM};
	const sigset_t alarm_only = set_of(alarm_signal);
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
