/*
 * Runs a framework program from its main: sets the file-creation mask, sends the log by level to a
 * file named after the program and to the terminal, makes the module through the factory, runs
 * init and then run, and returns the status they give.
 */
#include "module/tq_module_main.h"

#include <sys/stat.h>

#include <string>

#include <boost/filesystem/path.hpp>

#include "foundation/tq_logger.h"

int run_module_program(int argc, char** argv,
                       const std::function<std::unique_ptr<TqModuleUniversal>()>& make_module)
{
    // Before anything is made: the log file and the lock files too.
    ::umask(umask_for_run(::umask(022)));
    const std::string program =
        boost::filesystem::path(argc > 0 && argv[0] != nullptr ? argv[0] : "").filename().string();
    const std::string log_file = "/opt/telvinor/log/" + program + ".log";

    TqLogStream::set_default_loggers(TqDestination::File(log_file), TqDestination::Stdout());
    TqLogStream::set_log_level_logger(TqLogLvl::Error, TqDestination::File(log_file), TqDestination::Stderr());
    TqLogStream::set_log_level_logger(TqLogLvl::Warning, TqDestination::File(log_file));

    unsigned int status = 0;
    {
        const std::unique_ptr<TqModuleUniversal> module = make_module();
        if (!module->init(argc, argv)) {
            TqLogStream(TqLogLvl::Error) << "int main(int, char**)" << "Wrong combination of options" << std::endl;
            status = exit_status::wrong_options;
        } else {
            status = module->run();
        }
        block_late_signals();
    }
    return static_cast<int>(status);
}
