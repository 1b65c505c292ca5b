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

#include "foundation/tests/test_support.h"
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

using foundation_test::read_file;
using foundation_test::write_file;

class ScratchDir : public foundation_test::ScratchDir {
public:
    ScratchDir() : foundation_test::ScratchDir("tq_greenplum_test") {}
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
