// The program's entry: logging, this module's properties, init and run.

#include <exception>
#include <string>

#include <boost/filesystem/path.hpp>

#include "foundation/tq_logger.h"
#include "greenplum/tq_module_greenplum.h"

int main(int argc, char** argv)
{
    const std::string program =
        boost::filesystem::path(argc > 0 && argv[0] != nullptr ? argv[0] : "").filename().string();
    const std::string log_file = "/opt/telvinor/log/" + program + ".log";

    TqLogStream::set_default_loggers(TqDestination::File(log_file), TqDestination::Stdout());
    TqLogStream::set_log_level_logger(TqLogLvl::Error, TqDestination::File(log_file), TqDestination::Stderr());
    TqLogStream::set_log_level_logger(TqLogLvl::Warning, TqDestination::File(log_file));

    TqModuleOptions options;
    options.incremental_supported = true;
    options.differential_supported = false;
    options.dedup_supported = true;
    options.archiving_supported = true;
    options.autonomous_supported = false;
    options.one_backup_at_a_time = true;
    options.restriction_list_path = "/opt/telvinor/etc/telvinor_restriction.list.greenplum";

    unsigned int status = 0;
    {
        TqModuleGreenPlum module(options);
        if (!module.init(argc, argv)) {
            TqLogStream(TqLogLvl::Error) << "int main(int, char**)" << "Wrong combination of options" << std::endl;
            status = exit_status::wrong_options;
        } else {
            status = module.run();
        }
        block_late_signals();
    }
    return static_cast<int>(status);
}
