#pragma once
// What the tests of every library share (foundation_test_support): whole
// files, scratch folders, a shell, code run in a child process, and the log
// a test reads back, in memory or from a log file.

#include <sys/wait.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/tq_logger.h"
#include "foundation/tq_strings.h"

namespace foundation_test {

// ---- files ----

// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Replaces the file's content; throws when it cannot be written whole.
void write_file(const std::string& path, const std::string& content);
// The lines of a text, without their line ends.
using tq_strings::split_lines;
// The names in a folder (none when it cannot be read).
std::set<std::string> entries_of(const std::string& dir);
// The same in the order the file system lists them.
std::vector<std::string> listing_of(const std::string& dir);

// A fresh folder in this build tree's scratch area, removed with everything
// in it. The area lies outside the build folder, whose path may hold
// characters that a command line escapes or splits at.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& name = "tq_test");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// ---- commands and processes ----

// The path of this test program (to run itself again elsewhere).
std::string self_exe();
// Single-quoted for a POSIX shell.
std::string sh_quote(const std::string& value);
// Runs a shell line with standard error merged into standard output; its exit
// status (128 + signal when a signal ended it). The output is appended.
int shell(const std::string& line, std::string* output = nullptr);

struct ChildResult {
    int wait_status = 0;
    std::string out;
    std::string err;

    bool exited() const { return WIFEXITED(wait_status); }
    int exit_code() const { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }
};

// Runs body in a forked child whose standard output and error go to files;
// the child exits with body's result.
ChildResult run_in_child(const std::function<int()>& body);

// Polls condition every 10 ms until it holds or max_ms have passed.
void wait_until(const std::function<bool()>& condition, int max_ms = 5000);

// ---- the log ----

// Every log message of this process, kept in memory while the object lives
// (from no configuration file, at the levels of mask). An entry is a whole
// message, "Level: text", without what the logger adds (the time stamp, the
// colour codes, the line end), so the text is exact, blanks at its end
// included; a message of several lines stays one entry.
class LogCapture {
public:
    explicit LogCapture(std::uint32_t mask = TqLogLvl::Debug4Mask);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> entries() const;
    // The lines as the logger wrote them: time stamp, colour codes, line end.
    std::vector<std::string> raw() const { return *lines_; }
    // The texts of one level ("Error", "Warning", "Info", "Debug").
    std::vector<std::string> messages(const std::string& level) const;
    bool has(const std::string& level, const std::string& text) const;
    bool contains(const std::string& entry) const;
    void clear();

private:
    std::shared_ptr<std::vector<std::string>> lines_;
};

// Every log message of this process written to a log file while the object
// lives, as the program writes its own; read back a line at a time. Unlike
// memory, the file also holds what forked children log.
class LogFileCapture {
public:
    explicit LogFileCapture(std::string path, std::uint32_t mask = TqLogLvl::Debug4Mask);
    ~LogFileCapture();
    LogFileCapture(const LogFileCapture&) = delete;
    LogFileCapture& operator=(const LogFileCapture&) = delete;

    const std::string& path() const { return path_; }
    std::vector<std::string> messages(const std::string& level) const;
    bool has(const std::string& level, const std::string& text) const;

private:
    std::string path_;
};

// The messages of a log's text: each line without its time stamp, colour
// codes and trailing blanks, e.g. "Error: int main(int, char**)Wrong
// combination of options".
std::vector<std::string> log_text_messages(const std::string& text);
// Those of one level, without the "Level: " prefix.
std::vector<std::string> of_level(const std::vector<std::string>& messages, const std::string& level);
// The messages of a log file, all or of one level.
std::vector<std::string> log_messages(const std::string& log_file);
std::vector<std::string> log_messages(const std::string& log_file, const std::string& level);

} // namespace foundation_test
