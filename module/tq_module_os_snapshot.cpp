// OS block-device snapshots.

#include "module/tq_modules_common.h"
#include "module/tq_module_stub.h"

namespace {
constexpr const char* kArea = "OS snapshots";
}

std::string TqModuleUniversal::get_mountpoint(const std::string&) const
{
    tq_module_detail::log_not_available("std::__cxx11::string TqModuleUniversal::get_mountpoint(const string&) const",
                                        kArea);
    return std::string();
}

std::string TqModuleUniversal::get_block_device(const std::string&, bool) const
{
    tq_module_detail::log_not_available(
        "std::__cxx11::string TqModuleUniversal::get_block_device(const string&, bool) const", kArea);
    return std::string();
}

bool TqModuleUniversal::get_block_device_info(const std::string&, block_device_info&) const
{
    tq_module_detail::log_not_available(
        "bool TqModuleUniversal::get_block_device_info(const string&, TqModuleUniversal::block_device_info&) const",
        kArea);
    return false;
}

uintmax_t TqModuleUniversal::calculate_OS_snapshot_size(uintmax_t) const
{
    tq_module_detail::log_not_available("uintmax_t TqModuleUniversal::calculate_OS_snapshot_size(uintmax_t) const",
                                        kArea);
    return 0;
}

bool TqModuleUniversal::create_OS_snapshot(std::string&, bool, std::string&, std::string&)
{
    tq_module_detail::log_not_available(
        "bool TqModuleUniversal::create_OS_snapshot(std::__cxx11::string&, bool, std::__cxx11::string&, "
        "std::__cxx11::string&)",
        kArea);
    return false;
}

bool TqModuleUniversal::mount_OS_snapshot(const std::string&, std::string&, const std::string&) const
{
    tq_module_detail::log_not_available(
        "bool TqModuleUniversal::mount_OS_snapshot(const string&, std::__cxx11::string&, const string&) const", kArea);
    return false;
}

bool TqModuleUniversal::umount_OS_snapshot() const
{
    tq_module_detail::log_not_available("bool TqModuleUniversal::umount_OS_snapshot() const", kArea);
    return false;
}

bool TqModuleUniversal::remove_OS_snapshot()
{
    if (!use_snapshot)
        return true;
    tq_module_detail::log_not_available("bool TqModuleUniversal::remove_OS_snapshot()", kArea);
    return false;
}

bool TqModuleUniversal::create_OS_snapshot_multiple(const std::string&, std::string&, bool, std::string&,
                                                    std::string&)
{
    tq_module_detail::log_not_available(
        "bool TqModuleUniversal::create_OS_snapshot_multiple(const string&, std::__cxx11::string&, bool, "
        "std::__cxx11::string&, std::__cxx11::string&)",
        kArea);
    return false;
}

bool TqModuleUniversal::mount_OS_snapshot_multiple(const std::string&, std::string&, const std::string&) const
{
    tq_module_detail::log_not_available(
        "bool TqModuleUniversal::mount_OS_snapshot_multiple(const string&, std::__cxx11::string&, const string&) const",
        kArea);
    return false;
}

bool TqModuleUniversal::umount_OS_snapshot_multiple(const std::string&) const
{
    tq_module_detail::log_not_available("bool TqModuleUniversal::umount_OS_snapshot_multiple(const string&) const",
                                        kArea);
    return false;
}

bool TqModuleUniversal::remove_all_OS_snapshots()
{
    if (!use_snapshot)
        return true;
    tq_module_detail::log_not_available("bool TqModuleUniversal::remove_all_OS_snapshots()", kArea);
    return false;
}
