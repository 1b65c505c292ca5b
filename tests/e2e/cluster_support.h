#pragma once
// The stand-in cluster as the end-to-end tests use it: the installed program
// run on the master host, knobs, the tools' call log and the program's log.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {

class Cluster {
public:
    // Installs this build's program on the cluster, which the test's
    // fixture has brought up; throws when it is not up.
    static void up();
    static std::string info(const std::string& key);

    static std::vector<std::string> program_argv(const std::vector<std::string>& args);
    // The program run under strace (its own calls only, not its children's)
    // with `inject`, e.g. "newfstatat:delay_enter=3000", each call of the
    // kind held back that many microseconds.
    static std::vector<std::string> traced_program_argv(const std::string& inject,
                                                        const std::vector<std::string>& args);
    // The program run under strace with `strace_options` (the calls it holds
    // back; "-f" follows its children too).
    static std::vector<std::string> traced_program_argv(const std::vector<std::string>& strace_options,
                                                        const std::vector<std::string>& args);
    // The program itself: pid when it runs the program already (as "cluster
    // run" does once it has set up the master's view), otherwise the topmost
    // one among the descendants of pid (run through strace); 0 while there
    // is none. A child the program forks bears its command line until it
    // execs.
    static pid_t program_below(pid_t pid);
    static RunResult run_program(const std::vector<std::string>& args);
    // Runs a shell line as root with the master host's view.
    static RunResult run_shell(const std::string& line);
    // Runs a shell line as gpadmin (login shell) on the master host.
    static RunResult run_gpadmin(const std::string& line);
    // Whether the master's PostgreSQL has a database of that name.
    static bool database_exists(const std::string& db);

    static std::string log_path();
    static std::string call_log_path();
    static std::string remote_log_path();
    // The gpbackup timestamp of an archive on the media server "media1",
    // read from the archiver's index; empty when there is none.
    static std::string archived_timestamp(const std::string& archive);
};

// A run of the program under peak_memory: what it printed and its status,
// and the largest resident set of any of its processes.
struct MeasuredRun {
    RunResult result;
    long peak_kb = 0;
    bool killed = false;  // it ran past the deadline or the memory limit
};

// Runs the program on the master host under peak_memory; a run with a
// process that holds more than kill_limit_kb (a reader that sizes a list
// from a forged count would otherwise take the machine's memory), or that
// is not over within `deadline`, is killed.
MeasuredRun run_measured(const std::vector<std::string>& args, std::chrono::seconds deadline, long kill_limit_kb);

// Runs the program and kills it once one of its processes holds more than
// limit_kb, or after two minutes; `exceeded` tells whether the memory was
// the reason.
RunResult run_with_memory_limit(const std::vector<std::string>& args, long limit_kb, bool& exceeded);

using module_test::Knob;
using module_test::LogTail;
using module_test::processes_mentioning;
using module_test::tool_calls;

} // namespace e2e
