#pragma once
// Test support: the stand-in scenario folder, captured log lines, recorded
// tool outputs and small file helpers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace one_test {

// The log lines written since the last clear(), as "Level: text" without the
// time stamp, colours or the final newline.
std::vector<std::string> log_lines();
void clear_log();

// One folder per test: the stand-ins read their answers from it and record
// their calls in it.
class Scenario {
public:
    Scenario();
    ~Scenario();
    Scenario(const Scenario&) = delete;
    Scenario& operator=(const Scenario&) = delete;

    // The stand-in tool answers the call ("onevm show 42 -x") with output and status.
    void answer(const std::string& call, const std::string& output, int status = 0) const;
    // The stand-in calls so far, "tool arg arg ...".
    std::vector<std::string> calls() const;
    // The command lines of those calls exactly as the library handed them to
    // the shell, less the " 2>&1" that execute_command adds to every command.
    std::vector<std::string> commands() const;
    // A path inside the scenario folder.
    std::string path(const std::string& name) const;
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

// A recorded document of tests/data with every "@KEY@" replaced.
std::string fixture(const std::string& name, const std::vector<std::pair<std::string, std::string>>& values = {});
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
// Runs a shell command; its exit status (output discarded unless asked for).
int shell(const std::string& command, std::string* output = nullptr);
// md5sum's digest of a file.
std::string md5sum_of(const std::string& path);
// The document reformatted by libxml2 without blanks, for comparing documents.
std::string canonical_xml(const std::string& xml);
std::string node_name();

} // namespace one_test
