// The module's resource lock (the lock files themselves: tq_resource_lock.cpp).

#include <exception>
#include <utility>

#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>

#include "foundation/tq_logger.h"
#include "foundation/tq_quote.h"
#include "module/tq_modules_common.h"

// Takes the lock named by the module's file name (the last part of options_.module_path) and the
// key, and makes it the one resource_lock holds. A warning is logged only when a lock was held
// before and both its module and its resource name differ from the new ones. The new
// resource_file_lock is made before the swap, so when making it throws, the error is logged, false
// is returned and resource_lock keeps what it had.
bool TqModuleUniversal::reassign_resource_locker(const std::string& key)
{
    constexpr const char* kSig = "bool TqModuleUniversal::reassign_resource_locker(const string&)";
    try {
        const std::string module = boost::filesystem::path(options_.module_path).filename().generic_string();

        if (!resource_lock.module_name().empty() && !resource_lock.resource_name().empty() &&
            resource_lock.module_name() != module && resource_lock.resource_name() != key) {
            TqLogStream(TqLogLvl::Warning)
                << boost::format("lock resource changes for [ module, resource ] pair { %1%, %2% } -> { %3%, %4% }!") %
                       telvinor::as_quoted(resource_lock.module_name()) %
                       telvinor::as_quoted(resource_lock.resource_name()) % telvinor::as_quoted(module) %
                       telvinor::as_quoted(key)
                << std::endl;
        }

        telvinor::module::resource_file_lock lock(module, key);
        // The previous lock object leaves with `lock` at the end of this scope.
        resource_lock.swap(lock);
        return true;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": "
                                     << boost::format("%1% resource locking failed (%2%)!") % telvinor::as_quoted(key) %
                                            e.what()
                                     << std::endl;
        return false;
    }
}
