#pragma once
// Running shell commands, signalling and terminating processes, and small
// helpers shared by every part of the program.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "foundation/tq_signal_events.h"

namespace tq_utils_common {

// Runs `command + " 2>&1"` through /bin/sh -c and appends everything it
// prints to `output` (not cleared first). The command's standard input is
// the program's own. Returns the shell's exit code; 128 + the signal number
// when the shell was killed by a signal; 1 when the shell cannot be started
// ("Couldn't start OS command: <line>" on standard error) or cannot be waited
// for; -1 after an exception. No time limit.
//
// While waiting it wakes on recorded signals and dispatches them (see
// tq_signal_events.h), unless a shutdown is under way: a termination request
// is handled by the driver's routine, which never returns.
[[nodiscard]] int execute_command(std::string command, std::string& output);

// The most a command's output may take in memory: what a tool prints is
// another account's (gpadmin's tools, a remote shell), and no answer this
// program reads comes near it.
inline constexpr std::size_t kCommandOutputBytes = 256 * 1024 * 1024;

// execute_command keeping at most `limit` bytes of what the command prints.
// A command that prints more is stopped being read (its output pipe is
// closed, so it ends on its next write), waited for, and reported as -1
// with "tq_utils_common::execute_command: error: the command printed more
// than <limit> bytes" on standard error; `output` then holds its first
// `limit` bytes.
[[nodiscard]] int execute_command(std::string command, std::string& output, std::size_t limit);

// Runs `shell_line` through /bin/sh -c as it is (no " 2>&1" is added), with
// the program's standard input and standard error, and hands each piece of
// its standard output to on_data as it arrives (pieces are not split at
// line ends). on_start, when set, gets the shell's pid right after it
// started (running_command_pid() gives it too while the command runs).
// Returns the raw wait status of the shell, as pclose gives it (use
// WIFEXITED/WEXITSTATUS/WIFSIGNALED/WTERMSIG), or -1 when the shell cannot be
// started or waited for. Wakes on recorded signals like execute_command.
// Exceptions thrown by the callbacks leave the function after the shell has
// been waited for.
[[nodiscard]] int run_command_streaming(const std::string& shell_line,
                          const std::function<void(const char* data, std::size_t n)>& on_data,
                          const std::function<void(pid_t pid)>& on_start);

// The exit status execute_command reports for a raw wait status: the exit
// code, 128 + the signal number for a killed process, 1 for anything else.
int exit_status_from_wait_status(int wait_status) noexcept;

// Sends sig to pid; pid 0: true and nothing sent. Never signals the program
// itself or a negative pid (false, nothing printed).
[[nodiscard]] bool send_signal(int pid, int sig);

// SIGTERM, one check, one second's wait, SIGKILL. True when the process is
// gone. Refuses pid 0, negative pids and the program itself.
[[nodiscard]] bool synchronous_terminate(const int& pid);

// Terminates the leaves of the process tree below pid (pid itself when it
// has no children, unless it is the program itself), walking down with
// "ps --ppid"; then ends every descendant of pid still alive, deepest first
// (SIGTERM, up to a second, SIGKILL), reading the tree again until none is
// left (bounded). For the program's own pid it first makes the program the
// reaper of orphaned descendants, so none escapes to init meanwhile.
// Diagnostics are plain lines on standard output and standard error.
void kill_childs(int pid);

// Writes all of data to fd, again after an interrupted write. False (errno
// set) when a write fails.
[[nodiscard]] bool write_all(int fd, const char* data, std::size_t size);

// A file descriptor closed when it goes out of scope (-1: none). Closing
// leaves errno as it was.
class unique_fd {
public:
    explicit unique_fd(int fd = -1) noexcept : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    // The descriptor, no longer closed here.
    int release() noexcept
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held, if any, and holds fd.
    void reset(int fd = -1) noexcept;

private:
    int fd_;
};

// The node name of uname().
std::string get_nodename();

// stat(path): sparse = allocated blocks * 512 < size. False with
// strerror(errno) in error when stat fails (sparse unchanged).
[[nodiscard]] bool is_sparse_file(const std::string& path, bool& sparse, std::string& error);

} // namespace tq_utils_common
