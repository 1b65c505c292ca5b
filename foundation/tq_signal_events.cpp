#include "foundation/tq_signal_events.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>

namespace tq_utils_common {

namespace detail {
// Set by the command runners; read by signal handlers.
std::atomic<pid_t> g_running_command_pid{0};
} // namespace detail

namespace {

constexpr unsigned kRingSize = 64;

// Signal numbers as recorded, oldest first. Slots hold 0 when free.
std::atomic<int> g_ring[kRingSize];
std::atomic<unsigned> g_ring_head{0};
std::atomic<unsigned> g_ring_tail{0};
// Signals that found the ring full, one bit per signal number, so that a
// termination request is never dropped.
std::atomic<unsigned long long> g_overflow{0};

std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};
std::atomic<signal_event_handler> g_handler{nullptr};
std::atomic<bool> g_shutdown{false};

static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need lock-free atomics");
static_assert(std::atomic<unsigned>::is_always_lock_free, "signal handlers need lock-free atomics");
static_assert(std::atomic<pid_t>::is_always_lock_free, "signal handlers need lock-free atomics");

void ensure_wakeup_pipe() noexcept
{
    if (g_wake_read.load() >= 0)
        return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    g_wake_write.store(fds[1]);
    g_wake_read.store(fds[0]);
}

void drain_wakeup_pipe() noexcept
{
    const int fd = g_wake_read.load();
    if (fd < 0)
        return;
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// Takes the oldest recorded signal, then those that found the ring full;
// 0 when none.
int pop_signal() noexcept
{
    unsigned head = g_ring_head.load();
    while (head != g_ring_tail.load()) {
        if (g_ring_head.compare_exchange_weak(head, head + 1)) {
            // A handler finishes its store before normal code runs again.
            return g_ring[head % kRingSize].exchange(0);
        }
    }
    unsigned long long bits = g_overflow.load();
    while (bits != 0) {
        const int signo = __builtin_ctzll(bits);
        if (g_overflow.compare_exchange_weak(bits, bits & ~(1ull << signo)))
            return signo;
    }
    return 0;
}

} // namespace

void record_signal(int signo) noexcept
{
    const int saved_errno = errno;
    unsigned tail = g_ring_tail.load();
    for (;;) {
        if (tail - g_ring_head.load() >= kRingSize) {
            if (signo > 0 && signo < 64)
                g_overflow.fetch_or(1ull << signo);
            break;
        }
        // Nested handlers each claim their own slot.
        if (g_ring_tail.compare_exchange_weak(tail, tail + 1)) {
            g_ring[tail % kRingSize].store(signo);
            break;
        }
    }
    const int fd = g_wake_write.load();
    if (fd >= 0) {
        const char byte = 1;
        ssize_t ignored = write(fd, &byte, 1);
        (void)ignored;
    }
    errno = saved_errno;
}

void set_signal_event_handler(signal_event_handler handler) noexcept
{
    ensure_wakeup_pipe();
    g_handler.store(handler);
}

void dispatch_signal_events()
{
    if (g_shutdown.load())
        return;
    const signal_event_handler handler = g_handler.load();
    if (handler == nullptr)
        return;
    drain_wakeup_pipe();
    // The handler may sleep and dispatch again (pause until continue); each
    // signal is taken off the ring before its handler runs, so none runs twice.
    while (!g_shutdown.load()) {
        const int signo = pop_signal();
        if (signo == 0)
            break;
        handler(signo);
    }
}

bool begin_shutdown() noexcept
{
    bool expected = false;
    return g_shutdown.compare_exchange_strong(expected, true);
}

bool shutdown_in_progress() noexcept { return g_shutdown.load(); }

int wakeup_fd() noexcept
{
    ensure_wakeup_pipe();
    return g_wake_read.load();
}

bool signal_events_armed() noexcept
{
    return !g_shutdown.load() && g_handler.load() != nullptr && g_wake_read.load() >= 0;
}

void interruptible_sleep(unsigned seconds)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const auto now = clock::now();
        if (now >= deadline)
            return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        if (!signal_events_armed()) {
            struct timespec ts;
            ts.tv_sec = static_cast<time_t>(left / 1000);
            ts.tv_nsec = static_cast<long>((left % 1000) * 1000000L);
            nanosleep(&ts, nullptr);
            continue;
        }
        struct pollfd pfd = {g_wake_read.load(), POLLIN, 0};
        const int r = poll(&pfd, 1, static_cast<int>(left));
        if (r > 0 || (r < 0 && errno == EINTR)) {
            if (pfd.revents & POLLIN || r < 0) {
                // Woken by a recorded signal: handle it and let the caller
                // look at its state again.
                const bool pending = g_ring_head.load() != g_ring_tail.load();
                dispatch_signal_events();
                if (pending)
                    return;
            }
        }
    }
}

pid_t running_command_pid() noexcept { return detail::g_running_command_pid.load(); }

} // namespace tq_utils_common
