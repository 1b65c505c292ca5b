/*
 * Shared helpers that log a signature-prefixed error before returning false, so callers only
 * propagate the result.
 */
#include "os_snapshot/snapshot_common.h"

#include "foundation/tq_utils_common.h"
#include "os_snapshot/os_snapshot_parse.h"

namespace tq_os_snapshot {

bool task_id_usable(const char* sig, const std::string& task_id)
{
    if (is_valid_task_id(task_id))
        return true;
    TqLogStream(TqLogLvl::Error) << sig << ": wrong task id for a snapshot name: '" << task_id << "'" << std::endl;
    return false;
}

bool run_reported(const char* prefix, const std::string& command, std::string& output)
{
    // A nonzero exit status counts as failure; the captured output goes to the log on its own
    // line.
    if (tq_utils_common::execute_command(command, output) == 0)
        return true;
    TqLogStream(TqLogLvl::Error) << prefix << ": command: " << command << std::endl;
    TqLogStream(TqLogLvl::Error) << output << std::endl;
    return false;
}

} // namespace tq_os_snapshot
