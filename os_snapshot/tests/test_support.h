#pragma once
// What the OS-snapshot tests share: the captured log, the stand-ins' state
// folder and the namespace the test binary re-enters (see standin/enter).

#include <memory>
#include <string>
#include <vector>

namespace os_snapshot_test {

// Routes every log level to memory for the life of the object. Each entry is
// "<Level>: <text>" without the time stamp and colour codes.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> entries() const;
    bool contains(const std::string& entry) const;
    void clear();

private:
    std::shared_ptr<std::vector<std::string>> lines_;
};

// A fresh STANDIN_STATE folder for one test, removed at the end.
class StandinState {
public:
    StandinState();
    ~StandinState();
    const std::string& dir() const { return dir_; }
    void put(const std::string& name, const std::string& content) const;
    void exit_status(const std::string& tool, int status) const;
    // Lines of calls.log, "tool <arg> <arg>".
    std::vector<std::string> calls() const;
    std::vector<std::string> calls_of(const std::string& tool) const;

private:
    std::string dir_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

} // namespace os_snapshot_test
