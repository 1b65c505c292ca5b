#pragma once
// Shared by the Greenplum unit tests: a log capture, scratch folders, a
// module whose records the tests may read, and stand-in tools on PATH.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/tq_logger.h"
#include "greenplum/tq_module_greenplum.h"

namespace gp_test {

// Log lines as "Level: text", without time stamp and colour codes.
class LogCapture {
public:
    LogCapture()
    {
        TqLogStream::read_config_ = false;
        TqLogStream::global_log_level_ = TqLogLvl::DebugMask;
        TqLogStream::log_level_mask_default_loggers_.clear();
        TqLogStream::set_default_loggers(std::unique_ptr<TqDestination::TqLogger>(new Sink(lines_)));
    }
    ~LogCapture() { TqLogStream::set_default_loggers(TqDestination::Stderr()); }

    std::vector<std::string> lines() const { return *lines_; }
    // Lines of one level, without the "Level: " prefix.
    std::vector<std::string> of(const std::string& level) const
    {
        std::vector<std::string> out;
        const std::string prefix = level + ": ";
        for (const auto& line : *lines_) {
            if (line.compare(0, prefix.size(), prefix) == 0)
                out.push_back(line.substr(prefix.size()));
        }
        return out;
    }
    void clear() { lines_->clear(); }

private:
    class Sink : public TqDestination::TqLogger {
    public:
        explicit Sink(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}

    protected:
        int write_log_impl(const std::string& raw) override
        {
            std::string line;
            for (std::size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '\x1b') {
                    while (i < raw.size() && raw[i] != 'm')
                        ++i;
                    continue;
                }
                line += raw[i];
            }
            const std::size_t stamp = line.find("] ");
            if (!line.empty() && line[0] == '[' && stamp != std::string::npos)
                line.erase(0, stamp + 2);
            while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
                line.pop_back();
            lines_->push_back(line);
            return 0;
        }

    private:
        std::shared_ptr<std::vector<std::string>> lines_;
    };

    std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
};

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

class ScratchDir {
public:
    ScratchDir()
    {
        char name[] = "/tmp/tq_greenplum_test.XXXXXX";
        if (mkdtemp(name) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~ScratchDir()
    {
        const std::string command = "rm -rf '" + path_ + "'";
        if (std::system(command.c_str()) != 0)
            std::cerr << "could not remove " << path_ << '\n';
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The module with its records in reach of the tests.
class Module : public TqModuleGreenPlum {
public:
    explicit Module(const TqModuleOptions& options) : TqModuleGreenPlum(options) {}

    static TqModuleOptions backup_options(const std::string& params, int backup_type = 1)
    {
        TqModuleOptions options;
        options.operation = op_backup;
        options.backup_type = backup_type;
        options.resource = "demo";
        options.module_params = params;
        options.archiving_supported = true;
        return options;
    }

    greenplum_conf& conf() { return gp_conf; }
    backup_metadata& current() { return current_metadata; }
    backup_metadata& reference() { return reference_metadata; }
    TqModuleOptions& opts() { return options_; }
    void set_reference_directory(const std::string& dir) { reference_snapshot_directory = dir; }
    void set_master_db_name(const std::string& name) { master_db_name = name; }
    void set_completeness_not_guaranteed() { completeness_not_guaranteed = true; }
};

} // namespace gp_test
