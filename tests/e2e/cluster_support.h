#pragma once
// The stand-in cluster as the end-to-end tests use it: the installed program
// run on the master host, knobs, the tools' call log and the program's log.

#include <map>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {

class Cluster {
public:
    // Brings the cluster up (when it is not) with this build's program.
    static void up();
    static std::string info(const std::string& key);

    static std::vector<std::string> program_argv(const std::vector<std::string>& args);
    static RunResult run_program(const std::vector<std::string>& args);
    // Runs a shell line as root with the master host's view.
    static RunResult run_shell(const std::string& line);
    // Runs a shell line as gpadmin (login shell) on the master host.
    static RunResult run_gpadmin(const std::string& line);

    static std::string log_path();
    static std::string call_log_path();
    static std::string remote_log_path();
};

// Sets a knob for the lifetime of the object.
class Knob {
public:
    Knob(std::string name, const std::string& value);
    ~Knob();

private:
    std::string name_;
};

// Remembers where a log file ends, to read only what comes after.
class LogTail;

// The calls of one tool logged since `calls` was taken, without the tool's
// name; with a mark (e.g. the operation directory), only those naming it,
// since other suites may use the cluster's tools meanwhile.
std::vector<std::string> tool_calls(const LogTail& calls, const std::string& tool, const std::string& mark = "");

class LogTail {
public:
    explicit LogTail(std::string path);
    std::string text() const;
    std::vector<std::string> messages(const std::string& level) const;
    std::vector<std::string> lines() const;

private:
    std::string path_;
    std::size_t offset_;
};

// Single-quotes a value for a POSIX shell.
std::string sh_quote(const std::string& value);

// Processes whose command line mentions text.
std::vector<int> processes_mentioning(const std::string& text);

} // namespace e2e
