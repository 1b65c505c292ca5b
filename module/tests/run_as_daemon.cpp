/*
 * Runs a program as a child in a process group of its own, with standard output and error on
 * pipes, and collects both streams while waiting for it to end; other helpers read /proc to find
 * the processes it leaves. Child's constructor forks through start_as_daemon. wait_for and
 * wait_for_output alternate pump, which polls and reads into result_, with reap, a non-blocking
 * waitpid. The destructor kills the group when the child was not seen to end. run_with_reader_gone
 * does the same by hand, with standard output's read end closed before the fork. end_and_watch
 * pairs a request with repeated descendant scans, and TerminationTally sums those rounds.
 */
#include "module/tests/run_as_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "foundation/tests/test_support.h"
#include "foundation/tq_process_tree.h"

namespace module_test {

namespace {

// Starts argv as the client daemon starts a module: standard output and
// error on the given descriptors, standard input from /dev/null, a process
// group of its own (the test can end every leftover at once), the default
// signal dispositions and no signal blocked.
pid_t start_as_daemon(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int out,
                      int err)
{
    // execv takes a null-terminated array of char*; the pointers borrow argv's strings, which the
    // forked child has in its own copy of memory until the exec.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A group id equal to the child's pid is what kill(-pid_, ...) in the destructor and
        // kill(-pid, ...) in run_with_reader_gone reach.
        setpgid(0, 0);
        // The pipe ends were opened with O_CLOEXEC; dup2 gives copies without that flag, so only
        // the standard output and error copies survive execv.
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        // When /dev/null cannot be opened, standard input stays as inherited.
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, STDIN_FILENO);
        // The variables are added to the inherited environment, and overwrite 1 replaces any of
        // the same name.
        for (const auto& kv : env)
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        // Ignored dispositions survive exec, so without this reset a writer to a pipe with no
        // reader could ignore SIGPIPE and see only EPIPE.
        for (int sig : {SIGINT, SIGTERM, SIGTSTP, SIGCONT, SIGPIPE})
            ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        // The blocked mask also survives exec.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(args[0], args.data());
        // 127 reports a failed exec. _exit skips the parent's atexit handlers and does not flush
        // stdio buffers copied by fork.
        _exit(127);
    }
    return pid;
}

} // namespace

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
{
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = start_as_daemon(argv, env, out[1], err[1]);
    // The parent keeps only the read ends, so a read returns 0 once the child and every process
    // that inherited the write ends has closed them.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

Child::~Child()
{
    // The group kill reaches what the child started; the second kill reaches the child itself if
    // it left its group.
    if (!ended_ && pid_ > 0) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        // A blocking wait, so the killed child leaves no zombie.
        reap(true);
    }
    if (out_fd_ >= 0)
        close(out_fd_);
    if (err_fd_ >= 0)
        close(err_fd_);
}

void Child::reap(bool block)
{
    if (ended_)
        return;
    int status = 0;
    // With WNOHANG, 0 means still running; -1 also leaves ended_ false.
    const pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
        ended_ = true;
        if (WIFEXITED(status))
            result_.exit_status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            result_.exit_status = 128 + WTERMSIG(status);
    }
}

// Reads what is there; false when both pipes are closed.
bool Child::pump(int timeout_ms)
{
    struct pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0)
        fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0)
        fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0)
        return false;
    const int r = poll(fds, n, timeout_ms);
    // A timeout or a failed poll (such as EINTR) counts as still open; callers loop again.
    if (r <= 0)
        return true;
    for (int i = 0; i < n; ++i) {
        // POLLHUP is taken too, so end of file is read and the descriptor closed; otherwise poll
        // would keep returning at once for a hung-up pipe.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        char buf[4096];
        const ssize_t got = read(fds[i].fd, buf, sizeof buf);
        // The sink is chosen by descriptor, not by index: once standard output closes, index 0
        // holds standard error.
        std::string& sink = fds[i].fd == out_fd_ ? result_.out : result_.err;
        if (got > 0) {
            sink.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            if (fds[i].fd == out_fd_) {
                close(out_fd_);
                out_fd_ = -1;
            } else {
                close(err_fd_);
                err_fd_ = -1;
            }
        }
    }
    return true;
}

bool Child::wait_for(std::chrono::milliseconds timeout)
{
    // The deadline is fixed once; each pump waits at most 50 ms, so a 120 ms timeout polls for 50,
    // 50 and then about 20 ms, with a reap after each.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        if (!pump(static_cast<int>(std::min<long long>(left, 50)))) {
            // Pipes closed: the child may still be running (it closed them).
            reap(false);
            if (!ended_)
                usleep(10000);
        } else {
            reap(false);
        }
    }
    // Whatever is still buffered.
    while (pump(0) && (out_fd_ >= 0 || err_fd_ >= 0)) {
        struct pollfd probe[2];
        int n = 0;
        if (out_fd_ >= 0)
            probe[n++] = {out_fd_, POLLIN, 0};
        if (err_fd_ >= 0)
            probe[n++] = {err_fd_, POLLIN, 0};
        if (n == 0 || poll(probe, n, 0) <= 0)
            break;
    }
    return true;
}

bool Child::wait_for_output(const std::string& text, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (result_.out.find(text) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || ended_)
            return result_.out.find(text) != std::string::npos;
        if (!pump(static_cast<int>(std::min<long long>(left, 50))))
            usleep(10000);
        reap(false);
    }
    return true;
}

void Child::signal(int sig) const
{
    // Only the child gets the signal, not its group.
    if (!ended_)
        kill(pid_, sig);
}

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
{
    Child child(argv);
    // On a timeout the result is copied before the destructor kills the group.
    if (!child.wait_for(timeout)) {
        RunResult r = child.result();
        r.timed_out = true;
        return r;
    }
    return child.result();
}

RunResult run_with_reader_gone(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)
{
    RunResult result;
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        throw std::runtime_error("pipe failed");
    }
    // No reader from the start: every write gets EPIPE (and SIGPIPE).
    close(out[0]);
    const pid_t pid = start_as_daemon(argv, {}, out[1], err[1]);
    close(out[1]);
    close(err[1]);
    // Non-blocking, so the drain after the child's end stops at an empty pipe even while
    // descendants still hold its write end.
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool err_open = true;
    int status = 0;
    for (;;) {
        if (err_open) {
            struct pollfd fd = {err[0], POLLIN, 0};
            if (poll(&fd, 1, 20) > 0) {
                char buf[4096];
                const ssize_t got = read(err[0], buf, sizeof buf);
                if (got > 0)
                    result.err.append(buf, static_cast<std::size_t>(got));
                else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                    err_open = false;
            }
        } else {
            usleep(10000);
        }
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid && !err_open)
            break;
        if (r == pid) {
            // Whatever is still buffered on standard error.
            err_open = false;
            char buf[4096];
            ssize_t got;
            // On the non-blocking pipe an empty read returns -1 with EAGAIN, which ends the loop.
            while ((got = read(err[0], buf, sizeof buf)) > 0)
                result.err.append(buf, static_cast<std::size_t>(got));
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // The group and the child are killed, and the blocking waitpid fills status, so a
            // timed-out run reports 137.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.timed_out = true;
            break;
        }
    }
    close(err[0]);
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exit_status = 128 + WTERMSIG(status);
    return result;
}

namespace {

// One process as /proc/<pid>/stat gives it.
struct ProcStat {
    pid_t pid = 0;
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
};

// The state, parent and group of pid; nothing when it is gone.
std::optional<ProcStat> read_proc_stat(pid_t pid)
{
    const std::string stat = foundation_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold anything, ')' included: the fields follow
    // the last ')'.
    const std::size_t close = stat.rfind(')');
    // close + 2 skips ") " to the state letter: in "12 (a) b) S 1 12 ..." the last ')' is found
    // and the fields read S, 1, 12. Empty or truncated text gives nothing.
    if (close == std::string::npos || close + 2 >= stat.size())
        return std::nullopt;
    ProcStat process;
    process.pid = pid;
    std::istringstream rest(stat.substr(close + 2));
    // These are the state, parent pid and process group fields that follow the command name.
    rest >> process.state >> process.parent >> process.group;
    return process;
}

// Every live (not zombie) process of the machine.
std::vector<ProcStat> live_processes()
{
    std::vector<ProcStat> result;
    boost::system::error_code ec;
    // The error_code overloads end the scan on an unreadable /proc instead of throwing. A process
    // gone between listing and reading only yields nothing.
    for (boost::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only all-digit names are processes; "self" and the like are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::optional<ProcStat> process = read_proc_stat(static_cast<pid_t>(std::stol(name)));
        if (process && process->state != 'Z')
            result.push_back(*process);
    }
    return result;
}

} // namespace

std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> result;
    for (const ProcStat& process : live_processes())
        if (process.parent == pid)
            result.push_back(process.pid);
    return result;
}

std::vector<pid_t> descendants_of(pid_t pid)
{
    std::vector<pid_t> all;
    // Depth first over a stack, with a full /proc scan per process. A descendant whose parent has
    // already exited is reparented and no longer found under pid.
    std::vector<pid_t> todo{pid};
    while (!todo.empty()) {
        const pid_t next = todo.back();
        todo.pop_back();
        for (pid_t child : children_of(next)) {
            all.push_back(child);
            todo.push_back(child);
        }
    }
    return all;
}

std::vector<pid_t> processes_in_group(pid_t pgid)
{
    std::vector<pid_t> result;
    for (const ProcStat& process : live_processes())
        if (process.group == pgid)
            result.push_back(process.pid);
    return result;
}

std::string describe_live(const std::vector<pid_t>& pids)
{
    std::string text;
    for (const pid_t pid : pids) {
        if (!tq_utils_common::process_alive(pid))
            continue;
        const std::optional<ProcStat> process = read_proc_stat(pid);
        const std::string parent = process ? std::to_string(process->parent) : "?";
        text += std::to_string(pid) + " (parent " + parent + "): " + command_line_of(pid) + "\n";
    }
    return text;
}

void kill_all(const std::vector<pid_t>& pids)
{
    for (const pid_t pid : pids) {
        // pid 0, negative ids and 1 are skipped, since kill would read 0 and negatives as process
        // groups; the test's own pid is skipped too.
        if (pid > 1 && pid != getpid() && tq_utils_common::process_alive(pid)) {
            kill(pid, SIGKILL);
            kill(pid, SIGCONT);
        }
    }
}

int termination_rounds(int rounds)
{
    const char* value = std::getenv("TQ_TERMINATION_ROUNDS");
    if (value == nullptr || *value == '\0')
        return rounds;
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    // The whole text must be a number from 1 to 100000: "250" gives 250, while "25x", "0" or "-3"
    // give rounds.
    return *end == '\0' && n > 0 && n <= 100000 ? static_cast<int>(n) : rounds;
}

Termination terminate_and_watch(Child& child, int sig, std::chrono::milliseconds timeout)
{
    return end_and_watch(child, [&] { child.signal(sig); }, timeout);
}

Termination end_and_watch(Child& child, const std::function<void()>& request, std::chrono::milliseconds timeout)
{
    Termination t;
    std::set<pid_t> seen;
    // Descendants present before the request are recorded too.
    for (const pid_t pid : descendants_of(child.pid()))
        seen.insert(pid);
    const auto sent = std::chrono::steady_clock::now();
    request();
    const auto deadline = sent + timeout;
    // Each round scans descendants and then waits up to 20 ms for the child, so a process that
    // lives and ends within one round can be missed.
    while (!t.ended && std::chrono::steady_clock::now() < deadline) {
        for (const pid_t pid : descendants_of(child.pid()))
            seen.insert(pid);
        t.ended = child.wait_for(std::chrono::milliseconds(20));
    }
    // took counts from just before request(), so the request's own time is included.
    t.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    t.descendants.assign(seen.begin(), seen.end());
    return t;
}

void TerminationTally::add(const Termination& t, int exit_status, bool anything_left)
{
    ++rounds;
    // Exit 17 counts as terminated and 0 as finished; anything else, 128 + signal included, is
    // other.
    if (exit_status == 17)
        ++terminated;
    else if (exit_status == 0)
        ++finished;
    else
        ++other;
    if (anything_left)
        ++left_running;
    // Only nonzero statuses enter the timings, matching summary's divisor terminated + other. For
    // example, took 30 ms at exit 17 and 50 ms at 137 give longest 50, total 80 and mean 40.
    if (exit_status != 0) {
        longest = std::max(longest, t.took);
        total += t.took;
    }
}

std::string TerminationTally::summary(const std::string& what) const
{
    const int ended = terminated + other;
    return what + ": " + std::to_string(rounds) + " rounds, " + std::to_string(terminated) + " exit 17, " +
           std::to_string(finished) + " exit 0 (done before the signal), " + std::to_string(other) + " other, " +
           std::to_string(left_running) + " left something running; exit within max " +
           std::to_string(longest.count()) + " ms, mean " +
           std::to_string(ended > 0 ? total.count() / ended : 0) + " ms after the signal";
}

char process_state(pid_t pid)
{
    const std::optional<ProcStat> process = read_proc_stat(pid);
    return process ? process->state : '?';
}

std::string command_line_of(pid_t pid)
{
    std::string cmdline = foundation_test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    // Arguments are NUL-separated, so "sh\0-c\0x\0" becomes "sh -c x " with a trailing blank.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    return cmdline;
}

std::vector<pid_t> processes_mentioning(const std::string& text)
{
    std::vector<pid_t> found;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        // The command line is read before the liveness check, so a process that exits in between
        // is left out; the test process itself matches when its own command line holds text.
        if (command_line_of(pid).find(text) != std::string::npos && tq_utils_common::process_alive(pid))
            found.push_back(pid);
    }
    return found;
}

} // namespace module_test
