#pragma once
// Shared by the areas of the framework that this build does not carry yet:
// each such operation logs that its area is not available and fails.

#include <string>

#include "foundation/tq_logger.h"

namespace tq_module_detail {

inline void log_not_available(const char* operation, const char* area)
{
    TqLogStream(TqLogLvl::Error) << operation << ": " << area << " is not available" << std::endl;
}

} // namespace tq_module_detail
