/*
 * Helpers for the foundation tests. They read and write whole files, list directories, and make
 * scratch directories that mkdtemp creates under TQ_TEST_SCRATCH_ROOT and that are removed when
 * the ScratchDir object is destroyed. They also run shell commands and forked function bodies with
 * their output captured. Log capture changes TqLogStream's static default loggers, so it acts on
 * the whole process: LogCapture sends lines to a shared vector and LogFileCapture to a file. Both
 * undo the change in their destructors, and they compare messages only after the timestamps and
 * colour codes are stripped.
 */
#include "foundation/tests/test_support.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>

#ifndef TQ_TEST_SCRATCH_ROOT
// The build may define its own root; mkdtemp creates each ScratchDir beneath it.
#define TQ_TEST_SCRATCH_ROOT "/tmp"
#endif

namespace fs = boost::filesystem;

namespace foundation_test {

// ---- files ----

std::string read_file(const std::string& path)
{
    // Binary mode keeps bytes such as "\r" as they are. A file that cannot be opened yields an
    // empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    // The check comes after close(), so a failure on the final flush is reported as well.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::set<std::string> entries_of(const std::string& dir)
{
    std::set<std::string> names;
    boost::system::error_code ec;
    // This uses the error-code overloads, so a missing or unreadable directory gives an empty set
    // instead of throwing. The set returns the names sorted.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

std::vector<std::string> listing_of(const std::string& dir)
{
    std::vector<std::string> names;
    // Unlike entries_of, the names come in readdir order and may repeat, and "." and ".." are
    // removed by hand.
    if (DIR* listing = ::opendir(dir.c_str())) {
        for (const dirent* entry = ::readdir(listing); entry != nullptr; entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(listing);
    }
    return names;
}

ScratchDir::ScratchDir(const std::string& name)
{
    const std::string root = TQ_TEST_SCRATCH_ROOT;
    fs::create_directories(root);
    // mkdtemp replaces the six X characters in place and creates the directory; this needs the
    // non-const data() of C++17.
    std::string pattern = root + "/" + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed in " + root);
    path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    boost::system::error_code ec;
    // A destructor must not throw, so a failure to remove the directory is only printed.
    fs::remove_all(path_, ec);
    if (ec)
        std::cerr << "could not remove " << path_ << ": " << ec.message() << '\n';
}

// ---- commands and processes ----

std::string self_exe()
{
    char buffer[4096];
    // readlink does not add a terminator, so n gives the length. On failure (-1) the result is an
    // empty string, and a path longer than 4095 bytes is cut short.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string sh_quote(const std::string& value)
{
    // Each quote ends the quoted text, adds an escaped quote and starts quoting again: it's
    // becomes 'it'\''s'.
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

int shell(const std::string& line, std::string* output)
{
    // stderr is merged into the captured stream.
    FILE* pipe = ::popen((line + " 2>&1").c_str(), "r");
    if (!pipe)
        throw std::runtime_error("popen failed: " + line);
    char buffer[4096];
    std::size_t n;
    std::string text;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    const int status = ::pclose(pipe);
    // Output is appended, so one string can gather the output of several commands.
    if (output)
        *output += text;
    // A normal exit gives the exit code, and death by signal N gives 128 + N, as shells report it;
    // any other status gives 128.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

ChildResult run_in_child(const std::function<int()>& body)
{
    ScratchDir dir("child");
    const std::string out_path = dir / "out";
    const std::string err_path = dir / "err";
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        std::FILE* out = std::freopen(out_path.c_str(), "w", stdout);
        std::FILE* err = std::freopen(err_path.c_str(), "w", stderr);
        // 120 means the redirection failed and 121 means body threw a std::exception; any other
        // value comes from body itself.
        int code = 120;
        if (out != nullptr && err != nullptr) {
            try {
                code = body();
            } catch (const std::exception& e) {
                std::cerr << "child threw: " << e.what() << '\n';
                code = 121;
            }
        }
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        // _exit skips static destructors and does not flush stdio, hence the explicit flushes
        // above. It also keeps the child from running dir's destructor, so only the parent removes
        // the directory.
        _exit(code);
    }
    ChildResult result;
    // Waiting is retried for as long as waitpid reports an error.
    while (waitpid(pid, &result.wait_status, 0) < 0) {
    }
    // The files are read only after the child has ended, so the output is complete.
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

void wait_until(const std::function<bool()>& condition, int max_ms)
{
    // Time is counted in 10 ms sleeps only, not including the time condition takes. With max_ms 0
    // the condition is never called, and the caller is not told whether it became true.
    for (int waited = 0; waited < max_ms && !condition(); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// ---- the log ----

namespace {

class MemoryLogger : public TqDestination::TqLogger {
public:
    explicit MemoryLogger(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}

protected:
    int write_log_impl(const std::string& line) override
    {
        lines_->push_back(line);
        return 0;
    }

private:
    // The vector is shared with LogCapture, so lines stay readable while TqLogStream owns the
    // logger.
    std::shared_ptr<std::vector<std::string>> lines_;
};

void erase_all(std::string& text, const std::string& what)
{
    std::string::size_type pos;
    while ((pos = text.find(what)) != std::string::npos)
        text.erase(pos, what.size());
}

// "[time] ESC[1;31mError: a ESC[0m\nESC[1;31mb ESC[0m\n" -> "Error: a\nb":
// the logger's own additions go, the message's text stays as it was written
// (an Info message keeps a blank at its end).
std::string message_of(const std::string& written)
{
    std::string text = written;
    // Only a leading "[...] " stamp is removed; a bracket later in the line stays.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("] ");
        if (close != std::string::npos)
            text.erase(0, close + 2);
    }
    // The reset code comes with a blank of the logger's before it.
    erase_all(text, " \x1b[0m");
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape sequence is skipped up to its 'm'; without one the rest of the text is
        // dropped.
        if (text[i] == '\x1b') {
            const auto end = text.find('m', i);
            if (end == std::string::npos)
                break;
            i = end;
            continue;
        }
        plain += text[i];
    }
    // Only newlines are stripped here, so the trailing blank of a message stays, unlike in
    // log_text_messages.
    while (!plain.empty() && plain.back() == '\n')
        plain.pop_back();
    return plain;
}

// Every message of this process to these loggers only, at the levels of mask.
void route_log(std::unique_ptr<TqDestination::TqLogger> logger, std::uint32_t mask)
{
    // These are TqLogStream statics: the global level becomes mask and the per-logger masks are
    // emptied before the single logger is installed.
    TqLogStream::read_config_ = false;
    TqLogStream::global_log_level_ = mask;
    TqLogStream::log_level_mask_default_loggers_.clear();
    TqLogStream::set_default_loggers(std::move(logger));
}

} // namespace

LogCapture::LogCapture(std::uint32_t mask) : lines_(std::make_shared<std::vector<std::string>>())
{
    route_log(std::make_unique<MemoryLogger>(lines_), mask);
}

// Afterwards the logger is as in a fresh process: no destination set.
LogCapture::~LogCapture()
{
    TqLogStream::set_default_loggers();
}

std::vector<std::string> LogCapture::entries() const
{
    std::vector<std::string> out;
    for (const auto& line : *lines_)
        out.push_back(message_of(line));
    return out;
}

std::vector<std::string> LogCapture::messages(const std::string& level) const
{
    return of_level(entries(), level);
}

bool LogCapture::has(const std::string& level, const std::string& text) const
{
    // The entry must equal "Level: text" as a whole, for example has("Error", "a") matches "Error:
    // a" only.
    return contains(level + ": " + text);
}

bool LogCapture::contains(const std::string& entry) const
{
    const auto all = entries();
    return std::find(all.begin(), all.end(), entry) != all.end();
}

void LogCapture::clear()
{
    lines_->clear();
}

LogFileCapture::LogFileCapture(std::string path, std::uint32_t mask) : path_(std::move(path))
{
    route_log(TqDestination::File(path_), mask);
}

LogFileCapture::~LogFileCapture()
{
    TqLogStream::set_default_loggers();
}

std::vector<std::string> LogFileCapture::messages(const std::string& level) const
{
    // The file is read again on each call, so the result includes every line written so far.
    return log_messages(path_, level);
}

bool LogFileCapture::has(const std::string& level, const std::string& text) const
{
    const auto all = messages(level);
    return std::find(all.begin(), all.end(), text) != all.end();
}

std::vector<std::string> log_text_messages(const std::string& text)
{
    // The static regexes are compiled once, on the first call.
    static const boost::regex stamp(R"(^\[[^\]]*\] )");
    static const boost::regex colour("\x1b\\[[0-9;]*m");
    std::vector<std::string> messages;
    for (std::string line : split_lines(text)) {
        line = boost::regex_replace(line, stamp, "");
        line = boost::regex_replace(line, colour, "");
        // Trailing blanks are removed, so an Info message that ends in a blank loses it here,
        // unlike in message_of.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        messages.push_back(line);
    }
    return messages;
}

std::vector<std::string> of_level(const std::vector<std::string>& messages, const std::string& level)
{
    std::vector<std::string> selected;
    const std::string prefix = level + ": ";
    for (const auto& m : messages) {
        // compare with a length past the end of m just compares all of m, so short messages fail
        // the test without throwing. For "Error", "Error: a" yields "a".
        if (m.compare(0, prefix.size(), prefix) == 0)
            selected.push_back(m.substr(prefix.size()));
    }
    return selected;
}

std::vector<std::string> log_messages(const std::string& log_file)
{
    return log_text_messages(read_file(log_file));
}

std::vector<std::string> log_messages(const std::string& log_file, const std::string& level)
{
    return of_level(log_messages(log_file), level);
}

} // namespace foundation_test
