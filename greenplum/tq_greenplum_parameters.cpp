// The Greenplum module's parameters and their listings.

#include "greenplum/tq_module_greenplum.h"
#include "greenplum/tq_greenplum_stub.h"

namespace {
constexpr const char* kArea = "Greenplum module parameters";
}

// Runs inside every init: until the parameters are read, the defaults of
// gp_conf stay in force and nothing is logged.
void TqModuleGreenPlum::load_custom_module_parameters() {}

bool TqModuleGreenPlum::check_module_parameters()
{
    tq_greenplum_detail::log_not_available("bool TqModuleGreenPlum::check_module_parameters()", kArea);
    return false;
}

void TqModuleGreenPlum::list_restore_parameters()
{
    tq_greenplum_detail::log_not_available("virtual void TqModuleGreenPlum::list_restore_parameters()", kArea);
}

void TqModuleGreenPlum::autonomous_options()
{
    tq_greenplum_detail::log_not_available("virtual void TqModuleGreenPlum::autonomous_options()", kArea);
}
