// Archiver runner and backup command lines.

#include "module/tq_modules_common.h"
#include "module/tq_module_stub.h"

namespace {
constexpr const char* kArea = "the archiver runner";
}

void TqModuleUniversal::init_tqfd_flags()
{
    tqfd_flag_names = {"worker_parallelism", "network_parallelism", "enable_multithreading", "enable_flexible_dedup"};
}

bool TqModuleUniversal::run_tqfd_command(const std::string&, std::string&, pid_t&, std::string&)
{
    constexpr const char* kSig =
        "bool TqModuleUniversal::run_tqfd_command(const string&, std::__cxx11::string&, pid_t&, std::__cxx11::string&)";
    tq_module_detail::log_not_available(kSig, kArea);
    return false;
}

bool TqModuleUniversal::make_backup()
{
    tq_module_detail::log_not_available("bool TqModuleUniversal::make_backup()", kArea);
    return false;
}

bool TqModuleUniversal::make_backup_locally()
{
    tq_module_detail::log_not_available("bool TqModuleUniversal::make_backup_locally()", kArea);
    return false;
}

bool TqModuleUniversal::make_backup_cmd_common(std::string&)
{
    tq_module_detail::log_not_available("bool TqModuleUniversal::make_backup_cmd_common(std::__cxx11::string&)",
                                        kArea);
    return false;
}

void TqModuleUniversal::add_tqfd_options_to_command(std::string&) const
{
    tq_module_detail::log_not_available("void TqModuleUniversal::add_tqfd_options_to_command(std::__cxx11::string&) const",
                                        kArea);
}

std::string TqModuleUniversal::compress_mode_str(unsigned) const
{
    tq_module_detail::log_not_available("std::__cxx11::string TqModuleUniversal::compress_mode_str(unsigned int) const",
                                        kArea);
    return std::string();
}

std::string TqModuleUniversal::get_task_secret() const
{
    return "/opt/telvinor/var/tasks//task_secret_" + options_.task_id;
}

bool TqModuleUniversal::add_to_tqfd_list_file(const std::string&, const std::map<std::string, std::string>&, bool)
{
    constexpr const char* kSig =
        "bool TqModuleUniversal::add_to_tqfd_list_file(const string&, const std::map<std::__cxx11::basic_string<char>, "
        "std::__cxx11::basic_string<char> >&, bool)";
    tq_module_detail::log_not_available(kSig, kArea);
    return false;
}

bool TqModuleUniversal::append_some_special()
{
    tq_module_detail::log_not_available("bool TqModuleUniversal::append_some_special()", kArea);
    return false;
}

void shield_string_for_command(std::string&)
{
    tq_module_detail::log_not_available("void shield_string_for_command(std::__cxx11::string&)", kArea);
}
