// The ground under a backup directory. A full backup makes it in its own
// operation directory, which the driver checked; an incremental backup and a
// restore find it in a record, below the operation directory of the chain's
// full backup, which may be another folder.

#include <string>

#include <boost/filesystem/path.hpp>

#include "foundation/tq_logger.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_root_ground.h"
#include "greenplum/tq_greenplum_shell.h"
#include "greenplum/tq_module_greenplum.h"

bool TqModuleGreenPlum::check_backup_dir_ground(const char* sig, const std::string& dir) const
{
    const std::string parent = boost::filesystem::path(dir).parent_path().string();
    const std::string problem = telvinor::root_ground_problem(parent);
    if (problem.empty())
        return true;
    TqLogStream(TqLogLvl::Error) << sig << ": unsafe folder " << tq_greenplum_shell::shown_path(parent)
                                 << " above the backup directory " << tq_greenplum_shell::shown_path(dir) << ": "
                                 << telvinor::shown_text(problem) << std::endl;
    return false;
}
