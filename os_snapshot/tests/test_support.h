#pragma once
// What the OS-snapshot tests share (os_snapshot_test_support), with the
// framework's tests of its OS-snapshot members too: the stand-ins' state
// folder. The library's main runs the tests inside the namespace of
// standin/enter.

#include <string>
#include <vector>

#include "foundation/tests/test_support.h"

namespace os_snapshot_test {

// A fresh STANDIN_STATE folder for one test, removed at the end.
class StandinState {
public:
    StandinState();
    ~StandinState();
    StandinState(const StandinState&) = delete;
    StandinState& operator=(const StandinState&) = delete;

    const std::string& dir() const { return dir_.path(); }
    void put(const std::string& name, const std::string& content) const;
    void exit_status(const std::string& tool, int status) const;
    // Lines of calls.log, "tool <arg> <arg>".
    std::vector<std::string> calls() const;
    std::vector<std::string> calls_of(const std::string& tool) const;

private:
    foundation_test::ScratchDir dir_{"standin_state"};
};

} // namespace os_snapshot_test
