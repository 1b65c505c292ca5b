// Client-defined storage.

#include "module/tq_modules_common.h"
#include "module/tq_module_stub.h"

namespace {
constexpr const char* kArea = "client-defined storage";
}

bool TqModuleUniversal::load_client_defined_storages()
{
    // Without a task there is no storages file to read.
    if (options_.task_id.empty())
        return true;
    tq_module_detail::log_not_available("bool TqModuleUniversal::load_client_defined_storages()", kArea);
    return false;
}

bool TqModuleUniversal::client_defined_storage_prepare()
{
    tq_module_detail::log_not_available("bool TqModuleUniversal::client_defined_storage_prepare()", kArea);
    return false;
}

bool TqModuleUniversal::split_client_defined_storage_record(const std::string&, ClientDefinedStorageInfo&)
{
    tq_module_detail::log_not_available(
        "static bool TqModuleUniversal::split_client_defined_storage_record(const string&, "
        "TqModuleUniversal::ClientDefinedStorageInfo&)",
        kArea);
    return false;
}

bool TqModuleUniversal::split_client_defined_archive_name(const std::string&, ClientDefinedArchiveInfo&)
{
    tq_module_detail::log_not_available(
        "static bool TqModuleUniversal::split_client_defined_archive_name(const string&, "
        "TqModuleUniversal::ClientDefinedArchiveInfo&)",
        kArea);
    return false;
}

bool TqModuleUniversal::parse_json_of_client_defined_storage(const std::string&,
                                                             std::vector<std::pair<int, std::string>>&)
{
    tq_module_detail::log_not_available(
        "bool TqModuleUniversal::parse_json_of_client_defined_storage(const string&, "
        "std::vector<std::pair<int, std::__cxx11::basic_string<char> > >&)",
        kArea);
    return false;
}

bool TqModuleUniversal::check_supported_client_defined_storage(int)
{
    return false;
}

bool TqModuleUniversal::delete_from_client_defined_storage(std::vector<std::pair<int, std::string>>)
{
    tq_module_detail::log_not_available(
        "virtual bool TqModuleUniversal::delete_from_client_defined_storage("
        "std::vector<std::pair<int, std::__cxx11::basic_string<char> > >)",
        kArea);
    return false;
}
