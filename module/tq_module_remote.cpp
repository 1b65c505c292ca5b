// Remote backup host.

#include "module/tq_modules_common.h"
#include "module/tq_module_stub.h"

namespace {
constexpr const char* kArea = "the remote backup host";
}

bool TqModuleUniversal::make_backup_remotely()
{
    tq_module_detail::log_not_available("bool TqModuleUniversal::make_backup_remotely()", kArea);
    return false;
}

bool TqModuleUniversal::cleanup_remote_host(const std::string&)
{
    tq_module_detail::log_not_available("bool TqModuleUniversal::cleanup_remote_host(const string&)", kArea);
    return false;
}
