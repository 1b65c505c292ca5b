// Restore road.

#include "greenplum/tq_module_greenplum.h"
#include "greenplum/tq_greenplum_stub.h"

namespace {
constexpr const char* kArea = "the Greenplum restore road";
}

int TqModuleGreenPlum::define_restore_directory()
{
    return 0;
}

bool TqModuleGreenPlum::before_restore()
{
    tq_greenplum_detail::log_not_available("virtual bool TqModuleGreenPlum::before_restore()", kArea);
    return false;
}

bool TqModuleGreenPlum::after_restore()
{
    tq_greenplum_detail::log_not_available("virtual bool TqModuleGreenPlum::after_restore()", kArea);
    return false;
}

bool TqModuleGreenPlum::after_restore_last_file()
{
    return true;
}

bool TqModuleGreenPlum::deployment(const bool&)
{
    tq_greenplum_detail::log_not_available("virtual bool TqModuleGreenPlum::deployment(const bool&)", kArea);
    return false;
}

void TqModuleGreenPlum::get_segment_and_host_name(const std::string&, std::string&, std::string&)
{
    tq_greenplum_detail::log_not_available(
        "void TqModuleGreenPlum::get_segment_and_host_name(const string&, std::__cxx11::string&, "
        "std::__cxx11::string&)",
        kArea);
}

void TqModuleGreenPlum::clean_after_restore()
{
    tq_greenplum_detail::log_not_available("void TqModuleGreenPlum::clean_after_restore()", kArea);
}

void TqModuleGreenPlum::clean_after_deployment()
{
    tq_greenplum_detail::log_not_available("void TqModuleGreenPlum::clean_after_deployment()", kArea);
}
