#include "foundation/tq_utils_common.h"

#include "foundation/tq_process_tree.h"
#include "foundation/tq_strings.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/algorithm/string/trim_all.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>
#include <set>
#include <vector>

extern char** environ;

namespace tq_utils_common {

namespace detail {
extern std::atomic<pid_t> g_running_command_pid;
} // namespace detail

namespace {

struct ShellRun {
    bool started = false;
    bool waited = false;
    int start_errno = 0;
    int wait_errno = 0;
    int status = 0;
    pid_t pid = 0;
};

// Closes a descriptor on every way out.
struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Signals with a handler of ours go back to their default in the shell, as
// exec would do; ignored signals stay ignored, as with popen.
void caught_signals(sigset_t& set)
{
    sigemptyset(&set);
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction sa;
        if (sigaction(s, nullptr, &sa) != 0)
            continue;
        if (sa.sa_handler != SIG_IGN && sa.sa_handler != SIG_DFL)
            sigaddset(&set, s);
    }
}

[[nodiscard]] int spawn_shell(const std::string& line, int out_fd, pid_t& pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0)
        return rc;
    rc = posix_spawnattr_init(&attr);
    if (rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return rc;
    }
    sigset_t defaults;
    caught_signals(defaults);
    rc = posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) {
        char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("--"),
                        const_cast<char*>(line.c_str()), nullptr};
        rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// Waits for `wait_for` (and, when armed, for a recorded signal) up to
// timeout_ms; dispatches recorded signals. Returns poll's readiness of
// wait_for (true when readable or hung up).
bool wait_readable(int wait_for, int timeout_ms)
{
    struct pollfd fds[2];
    nfds_t n = 0;
    if (wait_for >= 0)
        fds[n++] = {wait_for, POLLIN, 0};
    const bool armed = signal_events_armed();
    if (armed)
        fds[n++] = {wakeup_fd(), POLLIN, 0};
    const int r = poll(fds, n, timeout_ms);
    if (r <= 0)
        return false;
    if (armed && (fds[n - 1].revents & POLLIN))
        dispatch_signal_events();
    return wait_for >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Reaps the shell; keeps handling recorded signals while it runs on after
// closing its output.
void reap(ShellRun& run)
{
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, run.pid, 0));
    FdCloser closer{pidfd};
    int backoff_ms = 1;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(run.pid, &status, WNOHANG);
        if (r == run.pid) {
            run.waited = true;
            run.status = status;
            return;
        }
        if (r < 0) {
            if (errno == EINTR)
                continue;
            run.wait_errno = errno;
            return;
        }
        if (pidfd >= 0) {
            wait_readable(pidfd, -1);
        } else {
            wait_readable(-1, backoff_ms);
            if (backoff_ms < 64)
                backoff_ms *= 2;
        }
    }
}

// Runs the line with /bin/sh -c, its standard output read through a pipe.
ShellRun run_shell(const std::string& line, const std::function<void(const char*, std::size_t)>& on_data,
                   const std::function<void(pid_t)>& on_start)
{
    ShellRun run;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        run.start_errno = errno;
        return run;
    }
    FdCloser read_end{fds[0]};
    {
        FdCloser write_end{fds[1]};
        const int rc = spawn_shell(line, fds[1], run.pid);
        if (rc != 0) {
            run.start_errno = rc;
            return run;
        }
    }
    run.started = true;
    const pid_t previous = detail::g_running_command_pid.exchange(run.pid);

    // Whatever happens while reading, the shell is waited for and the
    // running pid restored.
    struct Finish {
        ShellRun& run;
        FdCloser& read_end;
        pid_t previous;
        ~Finish()
        {
            close(read_end.fd);
            read_end.fd = -1;
            reap(run);
            detail::g_running_command_pid.store(previous);
        }
    } finish{run, read_end, previous};

    if (on_start)
        on_start(run.pid);
    char buf[4096];
    for (;;) {
        if (!wait_readable(read_end.fd, -1))
            continue;
        const ssize_t n = read(read_end.fd, buf, sizeof buf);
        if (n > 0) {
            on_data(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        break;
    }
    return run;
}

// Appends the output as fgets pieces would: a piece ends after a newline or
// 1023 bytes, and a NUL ends what is kept of its piece.
class PieceAppender {
public:
    // Thrown once more than `limit` bytes have come.
    struct too_long {};

    PieceAppender(std::string& output, std::size_t limit) : output_(output), left_(limit) {}
    void operator()(const char* data, std::size_t n)
    {
        const bool over = n > left_;
        if (over)
            n = left_;
        left_ -= n;
        append(data, n);
        if (over)
            throw too_long{};
    }

private:
    void append(const char* data, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            const char c = data[i];
            if (!cut_) {
                if (c == '\0')
                    cut_ = true;
                else
                    output_ += c;
            }
            if (c == '\n' || ++piece_len_ == 1023) {
                piece_len_ = 0;
                cut_ = false;
            }
        }
    }

    std::string& output_;
    std::size_t left_;
    std::size_t piece_len_ = 0;
    bool cut_ = false;
};

constexpr const char* kExecuteCommandError = "tq_utils_common::execute_command: error: ";

[[nodiscard]] int execute_command_impl(const std::string& command, std::string& output, pid_t* shell_pid,
                                       std::size_t limit = kCommandOutputBytes)
{
    try {
        const std::string line = command + " 2>&1";
        PieceAppender append(output, limit);
        const ShellRun run = run_shell(line, std::ref(append), nullptr);
        if (shell_pid != nullptr)
            *shell_pid = run.pid;
        if (!run.started) {
            std::cerr << "Couldn't start OS command: " << line << '\n';
            return 1;
        }
        if (!run.waited) {
            std::cerr << kExecuteCommandError << "waiting for the command failed: " << std::strerror(run.wait_errno)
                      << '\n';
            return 1;
        }
        return exit_status_from_wait_status(run.status);
    } catch (const PieceAppender::too_long&) {
        // The shell has been waited for: it ended on a write to the closed pipe.
        std::cerr << kExecuteCommandError << "the command printed more than " << limit << " bytes" << '\n';
        return -1;
    } catch (const std::exception& e) {
        std::cerr << kExecuteCommandError << e.what() << '\n';
        return -1;
    }
}

void sleep_one_second()
{
    struct timespec left = {1, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Pids this program must never signal: itself, "every process" and groups.
bool is_protected_pid(int pid) { return pid <= 0 || pid == getpid(); }

constexpr const char* kKillChildsError = "tq_utils_common::kill_childs: error: ";

// Room for the machine's processes when the tree is read, and the bound of
// the sweep after the walk.
constexpr std::size_t kProcessTableSize = 65536;
constexpr unsigned kSweepSeconds = 20;

void report_swept(pid_t pid, bool ok, void*)
{
    if (ok)
        std::cout << "PID was terminated: " << pid << '\n';
    else
        std::cout << "Error terminate PID: " << pid << '\n';
}

void kill_childs_walk(int pid, std::set<int>& visited)
{
    if (!visited.insert(pid).second)
        return;
    try {
        const std::string command = "ps -eo pid -h --ppid=" + std::to_string(pid);
        std::string output;
        pid_t listing_shell = 0;
        const int status = execute_command_impl(command, output, &listing_shell);
        if (status != 0) {
            // ps ends with 1 and prints nothing when there are no children.
            std::string what = output;
            boost::algorithm::trim_all(what);
            if (status != 1 || !what.empty()) {
                std::cerr << kKillChildsError << "the following command produced an error: " << command
                          << " (status " << status << "): " << what << '\n';
            }
            if (is_protected_pid(pid))
                return;
            if (synchronous_terminate(pid))
                std::cout << "PID was terminated: " << pid << '\n';
            else
                std::cout << "Error terminate PID: " << pid << '\n';
            return;
        }
        std::vector<int> children;
        for (std::string piece : tq_strings::split(output, "\n")) {
            boost::algorithm::trim_all(piece);
            if (piece.empty())
                continue;
            const int child = std::stoi(piece);
            // The listing's own shell is already gone.
            if (child == listing_shell)
                continue;
            children.push_back(child);
        }
        for (const int child : children)
            kill_childs_walk(child, visited);
    } catch (const std::exception& e) {
        std::cerr << kKillChildsError << e.what() << '\n';
    }
}

} // namespace

int run_command_streaming(const std::string& shell_line,
                          const std::function<void(const char* data, std::size_t n)>& on_data,
                          const std::function<void(pid_t pid)>& on_start)
{
    const ShellRun run = run_shell(shell_line, on_data, on_start);
    if (!run.started || !run.waited)
        return -1;
    return run.status;
}

int exit_status_from_wait_status(int wait_status) noexcept
{
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return 1;
}

int execute_command(std::string command, std::string& output)
{
    return execute_command_impl(command, output, nullptr);
}

int execute_command(std::string command, std::string& output, std::size_t limit)
{
    return execute_command_impl(command, output, nullptr, limit);
}

bool send_signal(int pid, int sig)
{
    if (pid == 0)
        return true;
    if (is_protected_pid(pid))
        return false;
    if (kill(pid, 0) != 0)
        return false;
    if (kill(pid, sig) == 0) {
        std::cout << "sent signal " << sig << " to the process: " << pid << '\n';
        return true;
    }
    std::cout << "No permissions to send signal " << sig << " the process: " << pid << '\n';
    return false;
}

bool synchronous_terminate(const int& pid)
{
    if (pid == 0)
        return false;
    if (is_protected_pid(pid)) {
        std::cerr << "Refused to terminate process with pid:" << pid << '\n';
        return false;
    }
    if (kill(pid, 0) != 0) {
        std::cerr << "Process with pid:" << pid << " does not exist" << '\n';
        return false;
    }
    if (kill(pid, SIGTERM) != 0) {
        std::cerr << " Error send signal:" << strsignal(SIGTERM) << " to process with pid:" << pid << '\n';
        return false;
    }
    if (kill(pid, 0) != 0) {
        const int err = errno;
        if (err == ESRCH) {
            std::cerr << "Process with pid:" << pid << " exited" << '\n';
            return true;
        }
        std::cerr << "Error calling kill for process with pid:" << pid << ", :" << std::strerror(err) << '\n';
        return false;
    }
    sleep_one_second();
    if (kill(pid, SIGKILL) == 0)
        return true;
    const int err = errno;
    std::cerr << "Error calling kill SIGKILL for process with pid:" << pid << ", :" << std::strerror(err) << '\n';
    return false;
}

void kill_childs(int pid)
{
    // A descendant whose parent ends during the walk is adopted by the
    // program instead of init, so that the sweep below still finds it.
    if (pid == getpid()) {
        // Result not looked at: without it the sweep below still ends every
        // descendant that stays below the program.
        static_cast<void>(adopt_orphaned_descendants());
    }
    std::set<int> visited;
    kill_childs_walk(pid, visited);
    if (pid <= 0)
        return;
    // The walk ends only the leaves and trusts each parent to end with its
    // children. A parent that goes on (a shell between two commands, a tool
    // that starts its next child when one fails) would outlive the program:
    // whatever is left, and whatever was started meanwhile, ends here.
    std::vector<ProcessEntry> table(kProcessTableSize);
    // Result not looked at: report_swept has printed each process that could
    // not be ended.
    static_cast<void>(end_descendants(pid, table.data(), table.size(), kSweepSeconds, &report_swept, nullptr));
}

std::string get_nodename()
{
    struct utsname info;
    uname(&info);
    return info.nodename;
}

bool write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void unique_fd::reset(int fd) noexcept
{
    if (fd_ >= 0) {
        const int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

bool is_sparse_file(const std::string& path, bool& sparse, std::string& error)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    sparse = static_cast<std::int64_t>(st.st_blocks) * 512 < static_cast<std::int64_t>(st.st_size);
    return true;
}

} // namespace tq_utils_common
