#pragma once
// A failure a helper reported as errno, worded as a catch of
// boost::filesystem::filesystem_error words it: where a road's message must
// read as that catch's, its text comes from here, not from an exception
// made up at each site.

#include <string>

namespace tq_file_errors {

// What filesystem_error(what, path, error).what() says.
std::string filesystem_error_text(const std::string& what, const std::string& path, int error);

// That exception, for a catch in a caller (a framework step) that prints it.
[[noreturn]] void throw_filesystem_error(const std::string& what, const std::string& path, int error);

} // namespace tq_file_errors
