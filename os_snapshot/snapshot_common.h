#pragma once
// What the snapshot classes share: the check of a task id that names a
// snapshot, a command run with its failure report, and the report of an
// exception that ends an operation.

#include <exception>
#include <string>

#include "foundation/tq_logger.h"
#include "foundation/tq_quote.h"

namespace tq_os_snapshot {

// Whether task_id may become part of a snapshot's name; false after
// sig + ": wrong task id for a snapshot name: '" + task_id + "'".
[[nodiscard]] bool task_id_usable(const char* sig, const std::string& task_id);

// Runs command, its output appended to output; false after prefix +
// ": command: " + command and a line with the output alone.
[[nodiscard]] bool run_reported(const char* prefix, const std::string& command, std::string& output);

// Runs an operation's body; a value that cannot go into a command line, or
// any other standard exception, ends it with false after sig + ": unsafe value
// for a command line: " or sig + ": " and the exception's text.
template <class Body>
[[nodiscard]] bool exceptions_reported(const char* sig, Body&& body)
{
    try {
        return body();
    } catch (const telvinor::unsafe_shell_value& e) {
        TqLogStream(TqLogLvl::Error) << sig << ": unsafe value for a command line: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << sig << ": " << e.what() << std::endl;
    }
    return false;
}

} // namespace tq_os_snapshot
