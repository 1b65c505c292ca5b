// Snapshot files, backup completion, restore and replica.

#include "module/tq_modules_common.h"
#include "module/tq_module_stub.h"

namespace {
constexpr const char* kArea = "snapshot file handling";
}

std::string TqModuleUniversal::archive_filename() const
{
    const std::string base = options_.tmp_operation_directory + "/" + options_.archive_name;
    return options_.autonomous ? base + ".tqfd" : base;
}

std::string TqModuleUniversal::snapshot_directory_path() const
{
    return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap_dir";
}

std::string TqModuleUniversal::meta_filename() const
{
    return snapshot_directory_path() + "/" + options_.archive_name + ".meta";
}

std::string TqModuleUniversal::snapshot_filename() const
{
    return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap";
}

std::string TqModuleUniversal::leveldb_directory_path() const
{
    return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap_dir/leveldb";
}

std::string TqModuleUniversal::reference_snapshot_directory_path() const
{
    constexpr const char* kSig = "std::__cxx11::string TqModuleUniversal::reference_snapshot_directory_path() const";
    TqLogStream(TqLogLvl::Debug) << kSig << " : " << reference_snapshot_directory << std::endl;
    return reference_snapshot_directory;
}

std::string TqModuleUniversal::archive_sign_filename()
{
    return archive_filename() + ".signature";
}

int TqModuleUniversal::unpack_snapshot_file(const std::string&)
{
    tq_module_detail::log_not_available("int TqModuleUniversal::unpack_snapshot_file(const string&)", kArea);
    return 12;
}

int TqModuleUniversal::pack_snapshot_file() const
{
    tq_module_detail::log_not_available("int TqModuleUniversal::pack_snapshot_file() const", kArea);
    return 12;
}

bool TqModuleUniversal::close_backup(const bool&)
{
    tq_module_detail::log_not_available("bool TqModuleUniversal::close_backup(const bool&)", kArea);
    return false;
}

int TqModuleUniversal::define_restore_directory()
{
    tq_module_detail::log_not_available("virtual int TqModuleUniversal::define_restore_directory()", kArea);
    return 1;
}

bool TqModuleUniversal::make_restore(const bool&)
{
    tq_module_detail::log_not_available("bool TqModuleUniversal::make_restore(const bool&)", kArea);
    return false;
}

bool TqModuleUniversal::apply_replica()
{
    return make_restore(true);
}

void TqModuleUniversal::close_restore()
{
    tq_module_detail::log_not_available("virtual void TqModuleUniversal::close_restore()", kArea);
}

void TqModuleUniversal::remove_reference_snapshot_directory()
{
    tq_module_detail::log_not_available("void TqModuleUniversal::remove_reference_snapshot_directory()", kArea);
}

int TqModuleUniversal::check_file_to_restore_for_sparse(const std::string&) const
{
    tq_module_detail::log_not_available(
        "int TqModuleUniversal::check_file_to_restore_for_sparse(const string&) const", kArea);
    return 7;
}
