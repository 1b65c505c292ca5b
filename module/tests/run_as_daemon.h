#pragma once
// Running a module program as the client daemon does (module_test_support):
// a child process with its own standard output and standard error, its exit
// status, the processes it leaves, and its end on a termination request.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace module_test {

struct RunResult {
    int exit_status = -1;   // exit code, or 128 + signal number
    bool timed_out = false;
    std::string out;
    std::string err;
};

// A started child; its output is collected until it ends.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Collects output for up to `timeout`; returns true when the child ended.
    bool wait_for(std::chrono::milliseconds timeout);
    // Collects output until `text` has appeared on standard output or the
    // timeout passed; true when it appeared.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
    void signal(int sig) const;
    RunResult result() const { return result_; }

private:
    bool pump(int timeout_ms);
    void reap(bool block);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool ended_ = false;
    RunResult result_;
};

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Runs argv with its standard output on a pipe nobody reads (the reader has
// gone before it starts, as with "program | true"); `out` stays empty.
RunResult run_with_reader_gone(const std::vector<std::string>& argv,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Process ids whose parent is pid (from /proc).
std::vector<pid_t> children_of(pid_t pid);
// All descendants of pid.
std::vector<pid_t> descendants_of(pid_t pid);
// The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z'...); '?' when gone.
char process_state(pid_t pid);
// The command line of pid, its arguments joined by blanks; empty when gone.
std::string command_line_of(pid_t pid);
// Live processes whose command line holds text.
std::vector<pid_t> processes_mentioning(const std::string& text);
// Live processes of a process group.
std::vector<pid_t> processes_in_group(pid_t pgid);
// Those of pids still alive, one line each: pid, parent pid, command line.
std::string describe_live(const std::vector<pid_t>& pids);

// SIGCONT and SIGKILL to those of pids still alive (a test's own clean-up).
void kill_all(const std::vector<pid_t>& pids);

// The round count of a random-termination test: TQ_TERMINATION_ROUNDS when
// set to a positive number (the stress mode runs hundreds), else `rounds`.
int termination_rounds(int rounds);

// A termination request and the child's end, with every descendant seen
// from the request until the child ended (so commands started while it
// shuts down count too).
struct Termination {
    bool ended = false;
    std::chrono::milliseconds took{0};
    std::vector<pid_t> descendants;
};
Termination terminate_and_watch(Child& child, int sig, std::chrono::milliseconds timeout);
// The same with request() in place of the signal.
Termination end_and_watch(Child& child, const std::function<void()>& request, std::chrono::milliseconds timeout);

// What a run of termination rounds came to, for the stress mode's report.
struct TerminationTally {
    int rounds = 0;
    int terminated = 0;  // exit 17
    int finished = 0;    // exit 0: done before the signal
    int other = 0;       // any other exit status
    int left_running = 0;
    std::chrono::milliseconds longest{0};
    std::chrono::milliseconds total{0};

    void add(const Termination& t, int exit_status, bool anything_left);
    // "<what>: N rounds, T exit 17, F exit 0 (done before the signal), O
    // other, L left something running; exit within max M ms, mean A ms".
    std::string summary(const std::string& what) const;
};

} // namespace module_test
