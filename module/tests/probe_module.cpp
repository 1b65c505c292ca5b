// A small module on the framework, for tests of the framework's roads as the
// client daemon meets them: it backs up the directory named by -b (through
// the archiver's file list) and restores whatever the archiver unpacks.
// Module parameters: probe_sleep:N (seconds, in prepare_resource_before_backup).

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>

#include "foundation/tq_logger.h"
#include "foundation/tq_signal_events.h"
#include "module/tests/module_test_support.h"
#include "module/tq_module_main.h"

namespace fs = boost::filesystem;

namespace {

class ProbeModule : public module_test::TrivialModule {
public:
    using module_test::TrivialModule::TrivialModule;

    bool prepare_resource_before_backup(const bool&) override
    {
        // Flushed at once: tests wait for it.
        std::cout << "probe: preparing" << std::endl;
        std::string seconds;
        if (find_special_param("probe_sleep", seconds))
            tq_utils_common::interruptible_sleep(static_cast<unsigned>(std::atoi(seconds.c_str())));
        std::ofstream(snapshot_directory_path() + "/probe.txt") << "probe of " << options_.resource << "\n";
        options_.resource_list_file = options_.tmp_operation_directory + "/" + options_.archive_name + ".tqfd.list";
        return add_to_tqfd_list_file(options_.resource_list_file, {{options_.resource, "data"}}, false);
    }
    bool release_resource_after_backup() override
    {
        boost::system::error_code ec;
        if (!options_.resource_list_file.empty())
            fs::remove(options_.resource_list_file, ec);
        TqLogStream(TqLogLvl::Info) << "probe: released" << std::endl;
        return true;
    }
    bool resource_exists() override { return fs::exists(options_.resource); }
    bool deployment(const bool&) override
    {
        TqLogStream(TqLogLvl::Info) << "probe: deployment in " << restore_directory() << std::endl;
        return true;
    }
};

} // namespace

int main(int argc, char** argv)
{
    return run_module_program(argc, argv, [] {
        TqModuleOptions options;
        options.incremental_supported = true;
        options.dedup_supported = true;
        options.one_backup_at_a_time = true;
        options.restriction_list_path = "/opt/telvinor/etc/telvinor_restriction.list.probe";
        return std::unique_ptr<TqModuleUniversal>(std::make_unique<ProbeModule>(options));
    });
}
