// The program's entry: this module's properties, then the framework's entry.

#include <memory>

#include "greenplum/tq_module_greenplum.h"
#include "module/tq_module_main.h"

int main(int argc, char** argv)
{
    // The lambda is the module's factory, handed to run_module_program instead of being called
    // here. It fills the options TqModuleGreenPlum gets: incremental, dedup and archiving on,
    // differential and autonomous off, and one backup at a time.
    return run_module_program(argc, argv, [] {
        TqModuleOptions options;
        options.incremental_supported = true;
        options.differential_supported = false;
        options.dedup_supported = true;
        options.archiving_supported = true;
        options.autonomous_supported = false;
        options.one_backup_at_a_time = true;
        options.operation_directory_on_root_ground = true;
        options.restriction_list_path = "/opt/telvinor/etc/telvinor_restriction.list.greenplum";
        return std::unique_ptr<TqModuleUniversal>(std::make_unique<TqModuleGreenPlum>(options));
    });
}
