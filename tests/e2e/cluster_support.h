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
    // Installs this build's program on the cluster, which the test's
    // fixture has brought up; throws when it is not up.
    static void up();
    static std::string info(const std::string& key);

    static std::vector<std::string> program_argv(const std::vector<std::string>& args);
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
};

using module_test::Knob;
using module_test::LogTail;
using module_test::processes_mentioning;
using module_test::tool_calls;

} // namespace e2e
