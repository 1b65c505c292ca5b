#include "os_snapshot/tests/test_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "foundation/tq_logger.h"

namespace os_snapshot_test {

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
    std::shared_ptr<std::vector<std::string>> lines_;
};

// "[time] ESC[1;31mError: text ESC[0m\n" -> "Error: text".
std::string normalise(const std::string& line)
{
    std::string text;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b') {
            const auto end = line.find('m', i);
            if (end == std::string::npos)
                break;
            i = end;
            continue;
        }
        text += line[i];
    }
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("] ");
        if (close != std::string::npos)
            text.erase(0, close + 2);
    }
    std::string::size_type pos;
    while ((pos = text.find(" \n")) != std::string::npos)
        text.erase(pos, 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

} // namespace

LogCapture::LogCapture() : lines_(std::make_shared<std::vector<std::string>>())
{
    TqLogStream::read_config_ = false;
    TqLogStream::global_log_level_ = TqLogLvl::Debug4Mask;
    TqLogStream::log_level_mask_default_loggers_.clear();
    TqLogStream::set_default_loggers(std::unique_ptr<TqDestination::TqLogger>(new MemoryLogger(lines_)));
}

LogCapture::~LogCapture()
{
    TqLogStream::set_default_loggers();
}

std::vector<std::string> LogCapture::entries() const
{
    std::vector<std::string> out;
    for (const auto& line : *lines_)
        out.push_back(normalise(line));
    return out;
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

StandinState::StandinState()
{
    char pattern[] = "/tmp/tq_standin_state.XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    setenv("STANDIN_STATE", dir_.c_str(), 1);
}

StandinState::~StandinState()
{
    unsetenv("STANDIN_STATE");
    boost::system::error_code ec;
    boost::filesystem::remove_all(dir_, ec);
}

void StandinState::put(const std::string& name, const std::string& content) const
{
    write_file(dir_ + "/" + name, content);
}

void StandinState::exit_status(const std::string& tool, int status) const
{
    put(tool + ".rc", std::to_string(status) + "\n");
}

std::vector<std::string> StandinState::calls() const
{
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/calls.log");
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

std::vector<std::string> StandinState::calls_of(const std::string& tool) const
{
    std::vector<std::string> out;
    for (const auto& line : calls()) {
        if (line == tool || line.rfind(tool + " ", 0) == 0)
            out.push_back(line);
    }
    return out;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

} // namespace os_snapshot_test
