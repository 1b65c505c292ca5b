// greenplum.snap: the chain record's writer and reader.

#include "greenplum/tq_module_greenplum.h"
#include "greenplum/tq_greenplum_stub.h"

namespace {
constexpr const char* kArea = "the backup metadata record";
}

int TqModuleGreenPlum::write_backup_metadata(const std::string&)
{
    tq_greenplum_detail::log_not_available("int TqModuleGreenPlum::write_backup_metadata(const string&)", kArea);
    return 1;
}

int TqModuleGreenPlum::fill_backup_metadata()
{
    tq_greenplum_detail::log_not_available("int TqModuleGreenPlum::fill_backup_metadata()", kArea);
    return 1;
}
