// Configuration upgrade.

#include "module/tq_modules_common.h"
#include "module/tq_module_stub.h"

namespace {
constexpr const char* kArea = "configuration upgrade";
}

bool TqModuleUniversal::upgrade_config()
{
    tq_module_detail::log_not_available("bool TqModuleUniversal::upgrade_config()", kArea);
    return false;
}

tq_config::ConfigFile TqModuleUniversal::get_merged_config(const tq_config::ConfigFile&, const tq_config::ConfigFile&,
                                                           const tq_config::ConfigFile&)
{
    tq_module_detail::log_not_available("tq_config::ConfigFile TqModuleUniversal::get_merged_config(const tq_config::ConfigFile&, const tq_config::ConfigFile&, const tq_config::ConfigFile&)", kArea);
    return tq_config::ConfigFile();
}

int TqModuleUniversal::get_config_option_presence_type(const std::string&)
{
    return 0;
}

std::string TqModuleUniversal::resolve_config_option_merge_conflict(const std::string&, const std::string& old_value)
{
    return old_value;
}
