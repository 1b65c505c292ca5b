// The operation directory on root's ground: a module whose tools run as
// another account asks for it, and the driver checks it before a backup, a
// restore or an apply-replica makes anything in the directory.

#include <string>

#include "foundation/tq_logger.h"
#include "foundation/tq_root_ground.h"
#include "module/tq_modules_common.h"

bool TqModuleUniversal::check_operation_directory_ground()
{
    constexpr const char* kSig = "bool TqModuleUniversal::check_operation_directory_ground()";
    if (!options_.operation_directory_on_root_ground)
        return true;
    if (options_.tmp_operation_directory.empty()) {
        TqLogStream(TqLogLvl::Error) << kSig << ": no operation directory (-d) was given" << std::endl;
        return false;
    }
    const std::string problem = telvinor::root_ground_problem(options_.tmp_operation_directory);
    if (!problem.empty()) {
        TqLogStream(TqLogLvl::Error) << kSig << ": unsafe operation directory '" << options_.tmp_operation_directory
                                     << "': " << problem << std::endl;
        return false;
    }
    operation_directory_on_root_ground_ = true;
    return true;
}

bool TqModuleUniversal::may_act_in_operation_directory() const
{
    return !options_.operation_directory_on_root_ground || operation_directory_on_root_ground_;
}
