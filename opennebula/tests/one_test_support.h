#pragma once
// Test support: the stand-in scenario folder, captured log lines and
// recorded tool outputs, on top of the foundation's test support.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/tests/test_support.h"

namespace one_test {

using foundation_test::read_file;
using foundation_test::sh_quote;
using foundation_test::shell;
using foundation_test::split_lines;
using foundation_test::write_file;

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
    const std::string& dir() const { return dir_.path(); }

private:
    foundation_test::ScratchDir dir_{"one_scenario"};
};

// A recorded document of tests/data with every "@KEY@" replaced.
std::string fixture(const std::string& name, const std::vector<std::pair<std::string, std::string>>& values = {});
// md5sum's digest of a file.
std::string md5sum_of(const std::string& path);
// The document reformatted by libxml2 without blanks, for comparing documents.
std::string canonical_xml(const std::string& xml);
std::string node_name();

} // namespace one_test
