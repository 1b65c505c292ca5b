#include "foundation/tq_signal_events.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/tests/test_support.h"
#include "foundation/tq_utils_common.h"

using foundation_test::run_in_child;
using namespace tq_utils_common;

namespace {

void on_signal(int signo) { record_signal(signo); }

void install(int signo)
{
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(signo, &sa, nullptr);
}

// What the driver does on a termination request: take it over, clean up with
// commands of its own, end the children, exit.
void terminate_like_the_driver(int signo)
{
    std::cout << "handler " << signo << " command " << running_command_pid() << '\n';
    begin_shutdown();
    std::string output;
    static_cast<void>(execute_command("sleep 0.2; echo cleanup-ran", output));
    std::cout << output;
    kill_childs(getpid());
    std::cout.flush();
    _exit(17);
}

bool volatile_paused = false;

void pause_like_the_driver(int signo)
{
    if (signo == SIGUSR1) {
        std::cout << "pause\n";
        volatile_paused = true;
        while (volatile_paused)
            interruptible_sleep(1);
        std::cout << "resumed\n";
    } else if (signo == SIGUSR2) {
        std::cout << "continue\n";
        volatile_paused = false;
    } else {
        std::cout << "other " << signo << '\n';
    }
}

int run_with(bool streaming, const std::string& command, std::string& output)
{
    if (!streaming)
        return execute_command(command, output);
    const int status = run_command_streaming(
        command, [&](const char* d, std::size_t n) { output.append(d, n); }, nullptr);
    return status == -1 ? -1 : exit_status_from_wait_status(status);
}

} // namespace

class TerminationWakesRunner : public testing::TestWithParam<bool> {};

// Guards against a termination request waiting for (or surfacing as a failure of) the running command.
TEST_P(TerminationWakesRunner, HandlerRunsWhileCommandWaits)
{
    const bool streaming = GetParam();
    const auto start = std::chrono::steady_clock::now();
    const auto child = run_in_child([streaming] {
        set_signal_event_handler(terminate_like_the_driver);
        install(SIGTERM);
        std::string output;
        const int rc = run_with(streaming, "kill -TERM $PPID; exec sleep 30", output);
        std::cout << "returned " << rc << '\n';
        return 0;
    });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(child.exit_code(), 17) << child.out << child.err;
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    const auto command_pos = child.out.find(" command ");
    ASSERT_NE(command_pos, std::string::npos) << child.out;
    const pid_t command = std::stoi(child.out.substr(command_pos + 9));
    EXPECT_NE(command, 0);
    EXPECT_EQ(child.out.substr(0, command_pos), "handler " + std::to_string(SIGTERM));
    EXPECT_NE(child.out.find("\ncleanup-ran\n"), std::string::npos) << child.out;
    EXPECT_EQ(child.out.find("returned"), std::string::npos) << child.out;
    for (int i = 0; i < 200 && kill(command, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(kill(command, 0), 0) << "the command was left running";
}

INSTANTIATE_TEST_SUITE_P(BothRunners, TerminationWakesRunner, testing::Values(false, true));

// Guards against the clean-up's own commands being cut short once a shutdown is under way.
TEST(SignalEvents, ShutdownStopsDispatching)
{
    const auto child = run_in_child([] {
        set_signal_event_handler([](int) { std::cout << "called\n"; });
        install(SIGTERM);
        if (!begin_shutdown() || begin_shutdown())
            return 40;
        std::string output;
        const int rc = execute_command("kill -TERM $PPID; sleep 0.3; echo done", output);
        dispatch_signal_events();
        interruptible_sleep(1);
        std::cout << rc << ' ' << output;
        return shutdown_in_progress() ? 0 : 41;
    });
    EXPECT_EQ(child.exit_code(), 0);
    EXPECT_EQ(child.out, "0 done\n");
}

// Guards against re-entrant dispatch (pause handler sleeping until continue) losing or repeating signals.
TEST(SignalEvents, PauseUntilContinueInsideACommand)
{
    const auto start = std::chrono::steady_clock::now();
    const auto child = run_in_child([] {
        set_signal_event_handler(pause_like_the_driver);
        install(SIGUSR1);
        install(SIGUSR2);
        std::string output;
        const int rc = execute_command("kill -USR1 $PPID; sleep 0.3; kill -USR2 $PPID; echo out", output);
        std::cout << rc << ' ' << output;
        return 0;
    });
    EXPECT_EQ(child.exit_code(), 0);
    EXPECT_EQ(child.out, "pause\ncontinue\nresumed\n0 out\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// Guards against signals recorded before the handler is installed, or while the ring is full, being lost or reordered.
TEST(SignalEvents, RecordedSignalsDispatchOldestFirst)
{
    const auto child = run_in_child([] {
        record_signal(SIGUSR2);
        record_signal(SIGHUP);
        dispatch_signal_events();  // no handler yet: kept
        set_signal_event_handler(pause_like_the_driver);
        dispatch_signal_events();
        dispatch_signal_events();
        for (int i = 0; i < 100; ++i)
            record_signal(SIGHUP);
        // A termination request that finds the ring full is still handled.
        record_signal(SIGTERM);
        set_signal_event_handler([](int signo) { std::cout << (signo == SIGTERM ? 'T' : '.'); });
        dispatch_signal_events();
        dispatch_signal_events();
        return 0;
    });
    EXPECT_EQ(child.exit_code(), 0);
    // The ring keeps 64 in order; those that found it full are kept once each.
    EXPECT_EQ(child.out, "continue\nother " + std::to_string(SIGHUP) + "\n" + std::string(65, '.') + "T");
}

// Guards against the sleep ending early without a signal, or not ending at all.
TEST(SignalEvents, InterruptibleSleepSleeps)
{
    const auto child = run_in_child([] {
        set_signal_event_handler([](int) {});
        const auto start = std::chrono::steady_clock::now();
        interruptible_sleep(1);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return ms.count() >= 990 && ms.count() < 5000 ? 0 : 1;
    });
    EXPECT_EQ(child.exit_code(), 0);
    EXPECT_GE(wakeup_fd(), 0);
}
