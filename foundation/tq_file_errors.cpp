/*
 * Builds a boost::filesystem::filesystem_error from a message, a path and an errno value in the
 * system category, and then either returns its what() text or throws it, so both roads word a
 * failure alike.
 */
#include "foundation/tq_file_errors.h"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

namespace tq_file_errors {

namespace {

boost::filesystem::filesystem_error as_filesystem_error(const std::string& what, const std::string& path, int error)
{
    return boost::filesystem::filesystem_error(what, boost::filesystem::path(path),
                                               boost::system::error_code(error, boost::system::system_category()));
}

} // namespace

std::string filesystem_error_text(const std::string& what, const std::string& path, int error)
{
    // The const char* from what() is copied into the returned string before the temporary
    // exception is destroyed.
    return as_filesystem_error(what, path, error).what();
}

void throw_filesystem_error(const std::string& what, const std::string& path, int error)
{
    throw as_filesystem_error(what, path, error);
}

} // namespace tq_file_errors
