#pragma once
// Deferred handling of signals.
//
// Signal handlers only record what arrived (async-signal-safe) and wake the
// code that waits on a child process or sleeps. That code then runs the
// registered event handler in normal context, where logging, allocation and
// running commands are safe.

#include <sys/types.h>

namespace tq_utils_common {

// Async-signal-safe: records signo and writes to the wake-up descriptor.
// Up to 64 signals wait for dispatch; more are dropped until then.
void record_signal(int signo) noexcept;

// The routine that handles a recorded signal in normal context. The driver
// installs it once; for a termination request it never returns.
using signal_event_handler = void (*)(int signo);
void set_signal_event_handler(signal_event_handler handler) noexcept;

// Runs the handler for every recorded signal, oldest first. Waiting loops call
// it when woken; the driver calls it between steps. Does nothing while a
// shutdown is under way, or when no handler is installed.
void dispatch_signal_events();

// Takes a termination request over: from now on recorded signals are no longer
// dispatched and waits are no longer cut short, so the clean-up's own commands
// run to their end. Returns false when a shutdown was already under way.
bool begin_shutdown() noexcept;
bool shutdown_in_progress() noexcept;

// Read end of the self-pipe that record_signal writes to (for poll). The
// pipe is made by set_signal_event_handler (or here); install the handler
// before the signal handlers that call record_signal.
int wakeup_fd() noexcept;

// True when a wait should watch wakeup_fd() and call dispatch_signal_events()
// when it becomes readable: a handler is installed and no shutdown is under
// way. (During a shutdown the descriptor may stay readable: don't poll it.)
bool signal_events_armed() noexcept;

// Sleeps up to the given time. A recorded signal that arrives meanwhile is
// dispatched and ends the sleep early, so a caller looping on its own state
// (paused until continued) sees the change at once. During a shutdown it
// simply sleeps.
void interruptible_sleep(unsigned seconds);

// Process id of the command that execute_command (or the streaming runner) is
// waiting on now, 0 when none. Readable from a signal handler.
pid_t running_command_pid() noexcept;

} // namespace tq_utils_common
