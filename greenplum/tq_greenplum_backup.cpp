// Backup road.

#include "greenplum/tq_module_greenplum.h"
#include "greenplum/tq_greenplum_stub.h"

namespace {
constexpr const char* kArea = "the Greenplum backup road";
}

bool TqModuleGreenPlum::prepare_resource_before_backup(const bool&)
{
    tq_greenplum_detail::log_not_available("virtual bool TqModuleGreenPlum::prepare_resource_before_backup(const bool&)",
                                           kArea);
    return false;
}

bool TqModuleGreenPlum::release_resource_after_backup()
{
    tq_greenplum_detail::log_not_available("virtual bool TqModuleGreenPlum::release_resource_after_backup()", kArea);
    return false;
}

void TqModuleGreenPlum::make_archiving()
{
    tq_greenplum_detail::log_not_available("virtual void TqModuleGreenPlum::make_archiving()", kArea);
}

int TqModuleGreenPlum::clean_after_backup()
{
    tq_greenplum_detail::log_not_available("int TqModuleGreenPlum::clean_after_backup()", kArea);
    return 12;
}

void TqModuleGreenPlum::backup_type_to_string()
{
    switch (options_.backup_type) {
    case 1:
        backup_type_text = "a full";
        break;
    case 2:
        backup_type_text = "an incremental";
        break;
    case 3:
        backup_type_text = "a differential";
        break;
    default:
        break;
    }
}

int TqModuleGreenPlum::get_gpbackup_version()
{
    tq_greenplum_detail::log_not_available("int TqModuleGreenPlum::get_gpbackup_version()", kArea);
    return 1;
}

int TqModuleGreenPlum::get_segment_hosts()
{
    tq_greenplum_detail::log_not_available("int TqModuleGreenPlum::get_segment_hosts()", kArea);
    return 1;
}

int TqModuleGreenPlum::get_segment_names()
{
    tq_greenplum_detail::log_not_available("int TqModuleGreenPlum::get_segment_names()", kArea);
    return 1;
}

int TqModuleGreenPlum::get_backup_metadata(std::string&)
{
    tq_greenplum_detail::log_not_available("int TqModuleGreenPlum::get_backup_metadata(std::__cxx11::string&)", kArea);
    return 1;
}
