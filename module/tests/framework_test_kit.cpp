#include "module/tests/framework_test_kit.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace framework_test {

namespace {

// Appends each raw line to the vector it shares with its MemoryLog; the shared pointer keeps that
// vector alive for as long as either of them holds it.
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
    std::shared_ptr<std::vector<std::string>> lines_;
};

// "[time] ESC[1;31mError: text ESC[0m\n" -> "Error: text".
std::string normalise(const std::string& line)
{
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // An escape sequence is skipped up to and including its closing 'm', and an unclosed one
        // drops the rest of the line; "\x1b[1;31mError: x\x1b[0m" keeps "Error: x".
        if (line[i] == '\x1b') {
            const auto end = line.find('m', i);
            if (end == std::string::npos)
                break;
            i = end;
            continue;
        }
        text += line[i];
    }
    // Only a leading '[' with a later "] " counts as the time stamp; everything up to and
    // including that "] " is cut.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("] ");
        if (close != std::string::npos)
            text.erase(0, close + 2);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

} // namespace

MemoryLog::MemoryLog() : lines_(std::make_shared<std::vector<std::string>>())
{
    // With config reading off, the level at Debug4Mask and the per-logger masks cleared, the level
    // set here alone decides which messages reach the vector.
    TqLogStream::read_config_ = false;
    TqLogStream::global_log_level_ = TqLogLvl::Debug4Mask;
    TqLogStream::log_level_mask_default_loggers_.clear();
    TqLogStream::set_default_loggers(std::unique_ptr<TqDestination::TqLogger>(new MemoryLogger(lines_)));
}

MemoryLog::~MemoryLog()
{
    TqLogStream::set_default_loggers();
}

std::vector<std::string> MemoryLog::all() const
{
    std::vector<std::string> out;
    for (const auto& line : *lines_)
        out.push_back(normalise(line));
    return out;
}

std::vector<std::string> MemoryLog::of(const std::string& level) const
{
    const std::string head = level + ": ";
    std::vector<std::string> out;
    for (const auto& line : all()) {
        // Only lines that start with the exact "Level: " prefix match, and that prefix is cut off:
        // of("Error") turns "Error: x" into "x" but skips "Errors: x".
        if (line.compare(0, head.size(), head) == 0)
            out.push_back(line.substr(head.size()));
    }
    return out;
}

bool MemoryLog::has(const std::string& level, const std::string& text) const
{
    for (const auto& m : of(level)) {
        if (m == text)
            return true;
    }
    return false;
}

void MemoryLog::clear()
{
    lines_->clear();
}

std::string squeezed(const std::string& text)
{
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            blank = true;
            continue;
        }
        // Leading blanks vanish because out is still empty, and trailing ones because a blank is
        // written only before a later character: "  a \n b " becomes "a b".
        if (blank && !out.empty())
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

std::vector<std::string> squeezed(const std::vector<std::string>& texts)
{
    std::vector<std::string> out;
    for (const auto& t : texts)
        out.push_back(squeezed(t));
    return out;
}

int shell(const std::string& line, std::string* output)
{
    // Appending 2>&1 sends stderr into the same pipe, so the captured text holds both streams.
    FILE* pipe = ::popen((line + " 2>&1").c_str(), "r");
    if (!pipe)
        throw std::runtime_error("popen failed: " + line);
    char buffer[4096];
    std::size_t n;
    std::string text;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    const int status = ::pclose(pipe);
    if (output)
        *output += text;
    // A normal exit returns its status, a signal returns 128 plus its number the way shells report
    // it, and any other end returns 128.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("can't write " + path);
}

std::string sh_quote(const std::string& value)
{
    std::string out = "'";
    for (char c : value) {
        // A quote closes the quoted run, adds an escaped quote and opens a new run, so it's
        // becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

bool inside_cluster()
{
    return std::getenv("TQ_STANDIN_HOST") != nullptr;
}

std::string cluster_info(const std::string& key)
{
    std::string text;
    if (shell(sh_quote(TQ_STANDIN_CLUSTER) + " info", &text) != 0)
        throw std::runtime_error("cluster info failed: " + text);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The comparison includes the '=', so the key "call_log" does not match a line that starts
        // "call_logs=".
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return line.substr(key.size() + 1);
    }
    throw std::runtime_error("no cluster info key " + key);
}

void cluster_knob(const std::string& name, const std::string& value)
{
    std::string line = sh_quote(TQ_STANDIN_CLUSTER) + " knob " + name;
    if (!value.empty())
        line += " " + sh_quote(value);
    std::string text;
    if (shell(line, &text) != 0)
        throw std::runtime_error("cluster knob failed: " + text);
}

int reenter_cluster(int argc, char** argv)
{
    if (inside_cluster())
        return -1;
    for (int i = 1; i < argc; ++i) {
        // Runs that only list tests stay here, so listing needs no running cluster.
        if (std::string(argv[i]).rfind("--gtest_list_tests", 0) == 0)
            return -1;
    }
    std::string self;
    char buffer[4096];
    // readlink writes no terminating NUL, so one byte is kept free and only the n bytes read are
    // taken.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return 2;
    self.assign(buffer, static_cast<std::size_t>(n));

    // The environment is the build tree's, which its fixture has brought up.
    std::vector<std::string> args{TQ_STANDIN_CLUSTER, "run", "--", self};
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    std::vector<char*> raw;
    for (auto& a : args)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    // Buffered stdio output is flushed first, because execv replaces the process and would lose
    // it.
    std::fflush(nullptr);
    ::execv(raw[0], raw.data());
    // execv comes back only when it fails.
    std::perror("execv");
    return 2;
}

} // namespace framework_test
