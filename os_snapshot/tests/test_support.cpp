/*
 * Gives each test a scratch folder, exported as STANDIN_STATE while the object lives, where tests
 * put files such as "<tool>.rc" holding an exit status and read back the lines of calls.log.
 */
#include "os_snapshot/tests/test_support.h"

#include <cstdlib>

namespace os_snapshot_test {

StandinState::StandinState()
{
    setenv("STANDIN_STATE", dir_.path().c_str(), 1);
}

StandinState::~StandinState()
{
    unsetenv("STANDIN_STATE");
}

void StandinState::put(const std::string& name, const std::string& content) const
{
    foundation_test::write_file(dir_ / name, content);
}

void StandinState::exit_status(const std::string& tool, int status) const
{
    put(tool + ".rc", std::to_string(status) + "\n");
}

std::vector<std::string> StandinState::calls() const
{
    return foundation_test::split_lines(foundation_test::read_file(dir_ / "calls.log"));
}

std::vector<std::string> StandinState::calls_of(const std::string& tool) const
{
    std::vector<std::string> out;
    for (const auto& line : calls()) {
        // A bare "tool" line or a "tool " prefix matches, so calls_of("gp") skips "gpssh -h sdw1".
        if (line == tool || line.rfind(tool + " ", 0) == 0)
            out.push_back(line);
    }
    return out;
}

} // namespace os_snapshot_test
