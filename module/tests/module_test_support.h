#pragma once
// A module with trivial operations that opens the framework's members to the
// tests, and a log file per test.

#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "e2e_support.h"
#include "foundation/tq_logger.h"
#include "module/tests/trivial_module.h"
#include "module/tq_modules_common.h"

namespace module_test {

class TestModule : public TrivialModule {
public:
    explicit TestModule(const TqModuleOptions& options = TqModuleOptions()) : TrivialModule(options) {}

    void make_archiving() override { ++archiving_calls; }

    TqModuleOptions& opts() { return options_; }
    int archiving_calls = 0;

    using TqModuleUniversal::block_size;
    using TqModuleUniversal::chosen_storage_id;
    using TqModuleUniversal::chosen_storage_type;
    using TqModuleUniversal::client_defined_storages;
    using TqModuleUniversal::completeness_not_guaranteed;
    using TqModuleUniversal::file_list;
    using TqModuleUniversal::hash_algorithm;
    using TqModuleUniversal::hash_length;
    using TqModuleUniversal::incremental_without_reference;
    using TqModuleUniversal::last;
    using TqModuleUniversal::numeric_owner;
    using TqModuleUniversal::reference_snapshot_directory;
    using TqModuleUniversal::resource_lock;
    using TqModuleUniversal::special_list_entries;
    using TqModuleUniversal::tqfd_flags;
    using TqModuleUniversal::tqfd_pid;
};

// Sends every log message of this process to a file of its own.
class LogCapture {
public:
    explicit LogCapture(const std::string& path) : path_(path)
    {
        TqLogStream::set_properties(TqLogLvl::Debug, 16, 2);
        TqLogStream::log_level_mask_default_loggers_.clear();
        TqLogStream::set_default_loggers(TqDestination::File(path_));
    }
    ~LogCapture() { TqLogStream::set_default_loggers(TqDestination::Stdout()); }

    std::vector<std::string> messages(const std::string& level) const { return e2e::log_messages(path_, level); }
    bool has(const std::string& level, const std::string& message) const
    {
        for (const auto& m : messages(level)) {
            if (m == message)
                return true;
        }
        return false;
    }

private:
    std::string path_;
};

} // namespace module_test
