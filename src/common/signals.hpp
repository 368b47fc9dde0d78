// Every signal disposition the program sets, in one place.  A blocked signal
// is never delivered: it stays pending and goes with the process, so its
// action (ending the process, for all of these) never happens.  What a
// signal does to a request:
//
//   SIGPIPE            Blocked throughout: a client that went away does not
//                      stop the request before its record is written and the
//                      sweep has run; the write to it fails with EPIPE.
//   SIGXFSZ            Blocked throughout: a file-size limit makes the
//                      record's write fail with EFBIG ("ERROR: Failed to
//                      write sessioninfo", the old record kept) instead of
//                      ending the process.
//   Every signal       Held back from the moment the temporary is created
//                      until it has been renamed or removed, and from the
//                      moment a sweep moves a name aside until what it moved
//                      is removed or back under its name; then a signal that
//                      came meanwhile takes effect (before the response, the
//                      process ends with none).  So no signal but SIGKILL
//                      leaves a temporary or strands a record.
//   SIGTERM, SIGABRT,  Blocked once the response is out, since web servers
//   SIGALRM            send them to a CGI program that still runs after its
//                      output has ended (lighttpd and Apache SIGTERM,
//                      civetweb SIGABRT, mini_httpd an alarm set before it
//                      started the program): the sweep completes.  SIGHUP
//                      and SIGINT still end it, and its records stay for the
//                      next sweep.
//   SIGALRM            While a request waits for its sweep turn, the
//                      program's own: it bounds the wait, even where the
//                      program was started with SIGALRM blocked.
//   SIGKILL            Ends the process at once.  A temporary it leaves is
//                      removed by a later sweep once it is old; a sweep it
//                      cuts short (Apache's, three seconds after SIGTERM) is
//                      taken over by the next request.
#pragma once

#include <csignal>
#include <sys/time.h>

// The signal sets of the table above, which the code blocks as they stand.
inline constexpr int signals_blocked_throughout[] = {SIGPIPE, SIGXFSZ};
inline constexpr int signals_blocked_after_the_response[] = {SIGTERM, SIGABRT, SIGALRM};

// Once its time is up, a wait alarm rings again this often, so that a wait
// whose alarm rang just before it blocked is still cut short.
inline constexpr suseconds_t alarm_repeat_us = 100'000;

// At the start of a request: signals_blocked_throughout are blocked from
// here on.
void block_signals_of_a_request();

// Once the response is written, before the server can see its end:
// signals_blocked_after_the_response, by which servers end a finished CGI
// program, are blocked.
void block_signals_after_the_response();

// Blocks every signal that can be blocked (all but SIGKILL and SIGSTOP)
// while a step that must not be cut short runs, and leaves the previous
// signal mask in `saved`; releasing restores it, and a signal that came
// meanwhile then takes effect.
void hold_every_signal(sigset_t &saved);
void release_held_signals(const sigset_t &saved);

// The alarm that bounds a blocking wait: while it is set, SIGALRM is
// unblocked and interrupts the wait (no SA_RESTART), and wait_alarm_rang()
// tells an interrupted wait whether its time is up.  Once the time is up it
// rings again every alarm_repeat_us, so that a wait it rang just before
// (between the check and the blocking call) is cut short all the same.
// Stopping it cancels the alarm, any the program had before included, and
// puts the action and the mask back.
struct wait_alarm {
	struct sigaction saved_action {};
	sigset_t saved_mask{};
};
bool start_wait_alarm(unsigned seconds, wait_alarm &alarm);
bool wait_alarm_rang();
void stop_wait_alarm(const wait_alarm &alarm);
