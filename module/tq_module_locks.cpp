#include "module/tq_modules_common.h"
#include "module/tq_module_stub.h"

bool TqModuleUniversal::reassign_resource_locker(const std::string&)
{
    constexpr const char* kSig = "bool TqModuleUniversal::reassign_resource_locker(const string&)";
    tq_module_detail::log_not_available(kSig, "resource locking");
    return false;
}
