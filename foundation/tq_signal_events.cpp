#include "foundation/tq_signal_events.h"
namespace tq_utils_common {
void record_signal(int) noexcept {}
void set_signal_event_handler(signal_event_handler) noexcept {}
void dispatch_signal_events() {}
bool begin_shutdown() noexcept { return true; }
bool shutdown_in_progress() noexcept { return false; }
int wakeup_fd() noexcept { return -1; }
void interruptible_sleep(unsigned) {}
pid_t running_command_pid() noexcept { return 0; }
}
