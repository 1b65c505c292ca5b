// Pause, continue and termination.
//
// The signal handlers only record what arrived (and pass pause/continue on
// to the archiver with kill, which is safe there). The code that waits on a
// child process or sleeps notices the record and runs handle_signal_event in
// normal context, where logging, running commands and exit() are safe. Only a
// real segmentation fault cannot wait: its handler ends the whole tree of
// descendants with async-signal-safe calls and leaves with _exit. The same
// crash path ends the program when a termination request is not served
// within a few seconds (a state that never reaches a wait point).

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>

#include <boost/filesystem.hpp>

#include "foundation/tq_logger.h"
#include "foundation/tq_process_tree.h"
#include "foundation/tq_signal_events.h"
#include "foundation/tq_utils_common.h"
#include "module/tq_modules_common.h"

TqModuleUniversal* TqModuleSignalHandler::module_ptr_ = nullptr;

namespace {

// Put back to their defaults when the handler goes. SIGPIPE is not: the
// buffered output is written at exit, and a reader that has gone must not
// turn the program's own exit status into a kill.
constexpr int kRestoredSignals[] = {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGALRM};

// A termination request that no wait point has served after this long is
// carried out by the crash path.
constexpr unsigned kTerminationWatchdogSeconds = 5;
// Bound of the crash path's sweep of the process tree.
constexpr unsigned kCrashSweepSeconds = 5;

volatile sig_atomic_t g_watchdog_armed = 0;
volatile sig_atomic_t g_crash_exit_started = 0;

// The crash path reads the process table here: it may not allocate.
tq_utils_common::ProcessEntry g_crash_table[65536];

// What the pause/continue handlers did with the archiver, for the normal
// flow to report: the pid signalled (0 none, negative when kill failed).
volatile sig_atomic_t g_tstp_forwarded_to = 0;
volatile sig_atomic_t g_cont_forwarded_to = 0;

// Async-signal-safe: kill(pid, sig) when pid is a live process. Returns the
// pid, its negation when kill failed, 0 when nothing was tried.
sig_atomic_t forward_signal(pid_t pid, int sig) noexcept
{
    if (pid <= 0 || pid == getpid())
        return 0;
    if (kill(pid, 0) != 0)
        return 0;
    return kill(pid, sig) == 0 ? pid : -pid;
}

// Writes "Module was terminated. PID: <pid>\n" to standard error with write(2).
void write_terminated_line() noexcept
{
    char buffer[64];
    const char prefix[] = "Module was terminated. PID: ";
    std::size_t n = 0;
    for (const char* p = prefix; *p != '\0'; ++p)
        buffer[n++] = *p;
    n += tq_utils_common::format_pid(getpid(), buffer + n);
    buffer[n++] = '\n';
    ssize_t ignored = write(STDERR_FILENO, buffer, n);
    (void)ignored;
}

// Async-signal-safe: ends every descendant (SIGTERM, then SIGKILL, walking
// the tree again until none is left; orphans are adopted so none escapes)
// and exits with 17. No clean-up runs: the program's state may be broken.
[[noreturn]] void end_tree_and_exit() noexcept
{
    // A fault inside the sweep itself must not start it again.
    if (g_crash_exit_started == 0) {
        g_crash_exit_started = 1;
        // Results not looked at: the program ends in any case, and there is
        // nobody to tell here.
        static_cast<void>(tq_utils_common::adopt_orphaned_descendants());
        static_cast<void>(tq_utils_common::end_descendants(getpid(), g_crash_table,
                                                           sizeof g_crash_table / sizeof g_crash_table[0],
                                                           kCrashSweepSeconds, nullptr, nullptr));
    }
    write_terminated_line();
    _exit(exit_status::terminated);
}

void segv_action(int sig, siginfo_t* info, void*)
{
    // Sent by another process: an ordinary termination request.
    if (info != nullptr && info->si_code <= 0) {
        TqModuleSignalHandler::shutdown_handler(sig);
        return;
    }
    // Raised by the kernel: returning would fault again.
    end_tree_and_exit();
}

// The first termination request arms the watchdog.
void arm_termination_watchdog() noexcept
{
    if (g_watchdog_armed != 0)
        return;
    g_watchdog_armed = 1;
    alarm(kTerminationWatchdogSeconds);
}

void watchdog_action(int)
{
    // Served meanwhile: the normal shutdown runs and exits by itself.
    if (tq_utils_common::shutdown_in_progress())
        return;
    end_tree_and_exit();
}

// A stack of its own for the segmentation-fault handler, so that a fault
// from a stack overflow still reaches it. An alternate stack that is already
// in place (a sanitizer's) is used as it is.
alignas(16) char g_fault_stack[64 * 1024];

[[nodiscard]] bool use_alternate_stack() noexcept
{
    stack_t current = {};
    if (sigaltstack(nullptr, &current) != 0)
        return false;
    if ((current.ss_flags & SS_DISABLE) == 0)
        return true;
    stack_t ours = {};
    ours.ss_sp = g_fault_stack;
    ours.ss_size = sizeof g_fault_stack;
    return sigaltstack(&ours, nullptr) == 0;
}

void install(int sig, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

void report_forwarded(volatile sig_atomic_t& slot, int sig)
{
    const sig_atomic_t pid = slot;
    slot = 0;
    if (pid > 0)
        std::cout << "sent signal " << sig << " to the process: " << pid << std::endl;
    else if (pid < 0)
        std::cout << "No permissions to send signal " << sig << " the process: " << -pid << std::endl;
}

} // namespace

pid_t TqModuleSignalHandler::archiver_pid_for_handlers() noexcept
{
    return module_ptr_ != nullptr ? module_ptr_->tqfd_pid : 0;
}

bool TqModuleSignalHandler::termination_requested() noexcept { return g_watchdog_armed != 0; }

TqModuleSignalHandler::TqModuleSignalHandler(TqModuleUniversal* module)
{
    module_ptr_ = module;
    tq_utils_common::set_signal_event_handler(&TqModuleSignalHandler::handle_signal_event);

    install(SIGINT, &TqModuleSignalHandler::shutdown_handler);
    install(SIGTERM, &TqModuleSignalHandler::shutdown_handler);
    install(SIGTSTP, &TqModuleSignalHandler::pause_handler);
    install(SIGCONT, &TqModuleSignalHandler::continue_handler);
    // A real (empty) handler, not SIG_IGN: children must not inherit an
    // ignored SIGPIPE.
    install(SIGPIPE, &TqModuleSignalHandler::sigpipe_handler);
    install(SIGALRM, &watchdog_action);

    struct sigaction action = {};
    action.sa_sigaction = &segv_action;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART | (use_alternate_stack() ? SA_ONSTACK : 0);
    sigaction(SIGSEGV, &action, nullptr);
}

std::unique_ptr<TqModuleSignalHandler> TqModuleSignalHandler::init(TqModuleUniversal* module)
{
    return std::unique_ptr<TqModuleSignalHandler>(new TqModuleSignalHandler(module));
}

TqModuleSignalHandler::~TqModuleSignalHandler()
{
    alarm(0);
    for (const int sig : kRestoredSignals)
        signal(sig, SIG_DFL);
    tq_utils_common::set_signal_event_handler(nullptr);
    module_ptr_ = nullptr;
}

void TqModuleSignalHandler::shutdown_handler(int sig)
{
    if (sig != SIGINT && sig != SIGTERM && sig != SIGSEGV)
        return;
    arm_termination_watchdog();
    tq_utils_common::record_signal(sig);
}

void TqModuleSignalHandler::pause_handler(int sig)
{
    if (sig != SIGTSTP || module_ptr_ == nullptr)
        return;
    const int saved_errno = errno;
    const sig_atomic_t forwarded = forward_signal(archiver_pid_for_handlers(), SIGTSTP);
    if (forwarded != 0)
        g_tstp_forwarded_to = forwarded;
    errno = saved_errno;
    tq_utils_common::record_signal(sig);
}

void TqModuleSignalHandler::continue_handler(int sig)
{
    if (sig != SIGCONT || module_ptr_ == nullptr)
        return;
    const int saved_errno = errno;
    const sig_atomic_t forwarded = forward_signal(archiver_pid_for_handlers(), SIGCONT);
    if (forwarded != 0)
        g_cont_forwarded_to = forwarded;
    errno = saved_errno;
    tq_utils_common::record_signal(sig);
}

void TqModuleSignalHandler::sigpipe_handler(int) {}

void TqModuleSignalHandler::handle_signal_event(int sig)
{
    switch (sig) {
    case SIGINT:
    case SIGTERM:
    case SIGSEGV:
        terminate_module();
    case SIGTSTP:
        report_forwarded(g_tstp_forwarded_to, SIGTSTP);
        if (module_ptr_ != nullptr)
            module_ptr_->set_to_pause();
        break;
    case SIGCONT:
        if (module_ptr_ != nullptr)
            module_ptr_->continue_working();
        report_forwarded(g_cont_forwarded_to, SIGCONT);
        break;
    default:
        break;
    }
}

void TqModuleSignalHandler::terminate_module()
{
    // From here on recorded signals are no longer dispatched, and the
    // clean-up's own commands run to their end.
    tq_utils_common::begin_shutdown();
    // Served: the clean-up below may take its time.
    alarm(0);
    tq_utils_common::kill_childs(getpid());
    if (module_ptr_ != nullptr) {
        try {
            module_ptr_->handle_shutdown_signal();
        } catch (const std::exception& e) {
            TqLogStream(TqLogLvl::Error) << "void TqModuleSignalHandler::shutdown_handler(int): " << e.what()
                                         << std::endl;
        } catch (...) {
        }
    }
    TqLogStream(TqLogLvl::Info) << "Module was terminated. PID: " << getpid() << std::endl;
    std::exit(exit_status::terminated);
}

void TqModuleUniversal::send_signal_to_tqfd(int sig)
{
    // Result not looked at: send_signal prints what became of the signal.
    if (tqfd_pid != 0)
        static_cast<void>(tq_utils_common::send_signal(tqfd_pid, sig));
}

void TqModuleUniversal::set_to_pause()
{
    TqLogStream(TqLogLvl::Info) << "Module pid: " << getpid() << " put on pause" << std::endl;
    // The daemon reads this line while the module waits.
    std::cout.flush();
    paused = true;
    // Nothing new starts while paused; continue and termination requests are
    // still handled (a termination never comes back here).
    while (paused) {
        tq_utils_common::dispatch_signal_events();
        if (!paused)
            break;
        tq_utils_common::interruptible_sleep(1);
    }
}

bool TqModuleUniversal::is_paused() const { return paused; }

void TqModuleUniversal::continue_working()
{
    TqLogStream(TqLogLvl::Info) << "Module pid: " << getpid() << " continue working" << std::endl;
    std::cout.flush();
    paused = false;
}

void TqModuleUniversal::handle_shutdown_signal()
{
    shutdown = true;
    // Before its operation directory was found sound the run made nothing
    // there, and acts there on nothing.
    if (!may_act_in_operation_directory())
        return;
    switch (options_.operation) {
    case op_backup:
    case op_backup_list:
    case op_create_replica:
        // Result not looked at: the run ends with its termination status
        // whatever the release gives.
        static_cast<void>(release_resource_after_backup());
        break;
    case op_restore:
        // As close_restore does: the unpacked snapshot first, then the
        // restore's operation directory.
        remove_reference_snapshot_directory();
        // Before the restore directory is named there is nothing of the
        // restore's to remove: the client's -d directory is never removed.
        if (remove_tmp_after_restore && !restore_directory().empty()) {
            try {
                remove_temporary_operation_directory();
            } catch (const std::exception&) {
                // The run ends with its termination status whatever is left.
            }
        }
        break;
    case op_apply_replica:
        remove_reference_snapshot_directory();
        break;
    default:
        break;
    }
    // The framework's own scratch: this run's snapshot directory and the
    // unpacked reference snapshot.
    remove_scratch_after_shutdown();
}

void block_late_signals() noexcept
{
    sigset_t late;
    sigemptyset(&late);
    sigaddset(&late, SIGINT);
    sigaddset(&late, SIGTERM);
    sigaddset(&late, SIGTSTP);
    // Nor does the watchdog of a request that came too late to be served.
    sigaddset(&late, SIGALRM);
    sigprocmask(SIG_BLOCK, &late, nullptr);
}
