// E-signature verification.

#include "module/tq_modules_common.h"
#include "module/tq_module_stub.h"

namespace {
constexpr const char* kArea = "e-signature verification";
}

bool TqModuleUniversal::need_esign_for_operation(TqModuleOperations operation)
{
    return operation == op_verify_in_client_defined_storage;
}

bool TqModuleUniversal::verify_in_client_defined_storage()
{
    tq_module_detail::log_not_available("virtual bool TqModuleUniversal::verify_in_client_defined_storage()", kArea);
    return false;
}

bool TqModuleUniversal::parse_esign_json(const std::string&, std::string&, std::string&, std::string&)
{
    tq_module_detail::log_not_available(
        "virtual bool TqModuleUniversal::parse_esign_json(const string&, std::__cxx11::string&, "
        "std::__cxx11::string&, std::__cxx11::string&)",
        kArea);
    return false;
}

bool TqModuleUniversal::write_esign(const std::string&, const std::string&)
{
    tq_module_detail::log_not_available("bool TqModuleUniversal::write_esign(const string&, const string&)", kArea);
    return false;
}

bool TqModuleUniversal::check_filename_by_esing(const std::string&, const std::string&, const std::string&,
                                                const std::string&, bool)
{
    tq_module_detail::log_not_available(
        "bool TqModuleUniversal::check_filename_by_esing(const string&, const string&, const string&, const string&, "
        "bool)",
        kArea);
    return false;
}
