#pragma once
// Command-line pieces and failure reports shared by the module's files.
// Values go through the one quoting helper; plain values stay verbatim.

#include <cstddef>
#include <string>

#include "foundation/tq_logger.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_utils_common.h"

namespace tq_greenplum_shell {

// A path (of a record, or one that holds gpadmin's names) where a message
// puts it between single quotes: cut and escaped like any value from
// outside.
inline std::string shown_path(const std::string& path) { return telvinor::shown_value(path, '\''); }

// The same where a message puts it bare, after its words.
inline std::string shown_bare(const std::string& path)
{
    return telvinor::shown_text(path, telvinor::kShownValueBytes);
}

// "runuser -l gpadmin -c \"<command>\"": the command is read by gpadmin's
// shell and sits inside the double quotes of ours.
inline std::string runuser_double_quoted(const std::string& gpadmin_command)
{
    return "runuser -l gpadmin -c \"" + telvinor::escape_in_double_quotes(gpadmin_command) + "\"";
}

// "runuser -l gpadmin -c '<command>'".
inline std::string runuser_single_quoted(const std::string& gpadmin_command)
{
    return "runuser -l gpadmin -c '" + telvinor::escape_in_single_quotes(gpadmin_command) + "'";
}

// "ssh <host> '<remote command>'" as gpadmin's shell (or ours) reads it.
inline std::string ssh_command(const std::string& host, const std::string& remote_command)
{
    return "ssh " + telvinor::quote_operand_for_shell(host) + " '" + telvinor::escape_in_single_quotes(remote_command) +
           "'";
}

// A command carries values from records and from gpadmin's tools, and its
// output is another account's: both are shown bounded, so that no line of
// the report runs to the length of a value.

// The command and its output, after the line that says what failed.
inline void log_command_lines(const std::string& command, const std::string& output)
{
    TqLogStream(TqLogLvl::Error) << "Command was: " << telvinor::shown_command(command) << std::endl;
    TqLogStream(TqLogLvl::Error) << "Command output: " << telvinor::shown_text(output) << std::endl;
}

// `lead` is what stands between the signature and the command.
inline void log_command_failure(const char* sig, const char* lead, const std::string& command,
                                const std::string& output)
{
    TqLogStream(TqLogLvl::Error) << sig << lead << telvinor::shown_command(command) << std::endl;
    TqLogStream(TqLogLvl::Error) << "Command output: " << telvinor::shown_text(output) << std::endl;
}

inline void log_command_failure(const char* sig, const std::string& command, const std::string& output)
{
    log_command_failure(sig, ": the following command produced an error: ", command, output);
}

inline void log_unsafe_value(const char* sig, const telvinor::unsafe_shell_value& e)
{
    TqLogStream(TqLogLvl::Error) << sig << ": refused a value for the command line: " << telvinor::shown_text(e.what())
                                 << std::endl;
}

// Runs the command make() builds: 0 when it succeeded, 1 with the reason
// logged when a value was refused for it or it failed.
// `limit` bounds what the command may print (tq_utils_common::execute_command).
template <class Make>
[[nodiscard]] int run_command(const char* sig, Make make, std::string& output,
                              std::size_t limit = tq_utils_common::kCommandOutputBytes)
{
    std::string command;
    try {
        command = make();
    } catch (const telvinor::unsafe_shell_value& e) {
        log_unsafe_value(sig, e);
        return 1;
    }
    if (tq_utils_common::execute_command(command, output, limit) != 0) {
        log_command_failure(sig, command, output);
        return 1;
    }
    return 0;
}

template <class Make>
[[nodiscard]] int run_command(const char* sig, Make make)
{
    std::string output;
    return run_command(sig, make, output);
}

} // namespace tq_greenplum_shell
