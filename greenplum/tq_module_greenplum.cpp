// The Greenplum module: constructor, simple overrides, cluster probes and
// the commands that act on segment hosts.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "foundation/tq_logger.h"
#include "foundation/tq_paths.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_strings.h"
#include "foundation/tq_utils_common.h"
#include "foundation/tq_version.h"
#include "greenplum/tq_greenplum_shell.h"
#include "greenplum/tq_module_greenplum.h"

using tq_greenplum_shell::log_command_failure;
using tq_greenplum_shell::log_unsafe_value;
using tq_greenplum_shell::run_command;
using tq_greenplum_shell::shown_path;
using tq_greenplum_shell::runuser_double_quoted;
using tq_greenplum_shell::runuser_single_quoted;
using tq_greenplum_shell::ssh_command;

namespace {

constexpr const char* kExpectedGreenplumVersion = "6.22.1";
constexpr const char* kModuleRevision = "3e001c2";

} // namespace

TqModuleGreenPlum::TqModuleGreenPlum(TqModuleOptions options) : TqModuleUniversal(options)
{
    // An incremental backup of this module gives the archiver no reference meta file.
    incremental_without_reference = true;
}

TqModuleGreenPlum::~TqModuleGreenPlum() = default;

bool TqModuleGreenPlum::load_module_config() { return true; }

void TqModuleGreenPlum::usage_custom() {}

// The Greenplum version is read before the master database name, and either failure makes the
// client unusable. When verbose, the version is logged only after both steps succeed.
int TqModuleGreenPlum::check_client(const bool& verbose)
{
    constexpr const char* kSig = "virtual int TqModuleGreenPlum::check_client(const bool&)";
    if (get_greenplum_version() != 0) {
        TqLogStream(TqLogLvl::Error) << kSig << ": unable to get Greenplum software version information" << std::endl;
        return exit_status::client_not_usable;
    }
    if (get_master_db_name() != 0) {
        TqLogStream(TqLogLvl::Error) << kSig << ": can't get template database name on master host" << std::endl;
        return exit_status::client_not_usable;
    }
    if (verbose) {
        TqLogStream(TqLogLvl::Info) << "Greenplum software version: " << gp_version.major << "." << gp_version.minor
                                    << "." << gp_version.patch << std::endl;
    }
    return exit_status::success;
}

std::string TqModuleGreenPlum::get_full_module_version()
{
    // The result is the program's current version string followed by a dot and kModuleRevision.
    return telvinor::version_current_string + "." + kModuleRevision;
}

int TqModuleGreenPlum::list_header_labels()
{
    std::cout << "Database Name" << std::endl;
    return exit_status::success;
}

int TqModuleGreenPlum::list_all_resources()
{
    constexpr const char* kSig = "virtual int TqModuleGreenPlum::list_all_resources()";
    // check_client runs first because it fills master_db_name, and get_db_list connects psql to
    // that database.
    if (check_client(false) != 0)
        return exit_status::client_not_usable;
    // get_db_list appends its names to db_list and does not clear it here. template0, template1
    // and empty lines are never printed.
    if (get_db_list() == 0) {
        for (const auto& db : db_list)
            std::cout << db << std::endl;
        return exit_status::success;
    }
    TqLogStream(TqLogLvl::Error) << kSig << ": unable to get list of Greenplum databases" << std::endl;
    return exit_status::client_not_usable;
}

int TqModuleGreenPlum::list_all_resources_with_header_labels()
{
    // It prints the header line and cannot fail: the listing's status decides.
    static_cast<void>(list_header_labels());
    // The separator goes between the header line and the database names.
    std::cout << "----" << std::endl;
    return list_all_resources();
}

bool TqModuleGreenPlum::resource_exists()
{
    constexpr const char* kSig = "virtual bool TqModuleGreenPlum::resource_exists()";
    // The master database name must be known before the list is read, because psql connects to it.
    // The resource has to equal a listed name exactly.
    if (get_master_db_name() != 0) {
        TqLogStream(TqLogLvl::Error) << kSig << ": can't get Greenplum database name" << std::endl;
        return false;
    }
    if (get_db_list() != 0) {
        TqLogStream(TqLogLvl::Error) << kSig << ": unable to get list of Greenplum databases" << std::endl;
        return false;
    }
    for (const auto& db : db_list) {
        if (db == options_.resource)
            return true;
    }
    TqLogStream(TqLogLvl::Error) << kSig << ": database '" << options_.resource << "' doesn't exist" << std::endl;
    return false;
}

// The database the record of the unpacked snapshot file names. The read
// is the run's one read of the record; before_restore reports what is wrong
// with it, and a record that is not there.
std::string TqModuleGreenPlum::resource_to_restore()
{
    // The error_code overload keeps a missing or unreadable directory from throwing, so the result
    // is just an empty name.
    boost::system::error_code ec;
    if (reference_snapshot_directory.empty() ||
        !boost::filesystem::is_regular_file(reference_snapshot_directory + "/" + kSnapFileName, ec))
        return std::string();
    // A record that cannot be loaded also gives an empty name. before_restore is the one that
    // reports it.
    if (load_reference_metadata() != 0)
        return std::string();
    return reference_metadata.dbname;
}

int TqModuleGreenPlum::get_greenplum_version()
{
    constexpr const char* kSig = "int TqModuleGreenPlum::get_greenplum_version()";
    // The version is taken from the third output line as its fourth word split on single spaces.
    // If there are fewer than three lines, the method returns 0 and gp_version keeps its old
    // values.
    const std::string command = "runuser -l gpadmin -c 'gpconfig -s gp_server_version'";
    std::string output;
    if (tq_utils_common::execute_command(command, output) != 0) {
        log_command_failure(kSig, command, output);
        return 1;
    }
    const std::vector<std::string> lines = tq_strings::split(output, "\n");
    if (lines.size() < 3)
        return 0;
    const std::vector<std::string> words = tq_strings::split(lines[2], " ");
    const std::string version = words.size() > 3 ? words[3] : std::string();
    // A different version, or an empty one when the fourth word is missing, only logs a warning.
    // Parsing still goes on.
    if (version != kExpectedGreenplumVersion) {
        TqLogStream(TqLogLvl::Warning) << kSig << ": unexpected version of GreenPlum software: " << version
                                       << std::endl;
    }
    // For example, "6.22.1" splits into major "6", minor "22" and patch "1". Parts that are not
    // there leave their fields unchanged.
    const std::vector<std::string> parts = tq_strings::split(version, ".");
    if (parts.size() > 0)
        gp_version.major = parts[0];
    if (parts.size() > 1)
        gp_version.minor = parts[1];
    if (parts.size() > 2)
        gp_version.patch = parts[2];
    return 0;
}

int TqModuleGreenPlum::get_master_db_name()
{
    constexpr const char* kSig = "int TqModuleGreenPlum::get_master_db_name()";
    // The name is whatever follows "Master  value: " (with two spaces) on the third output line.
    // If that text is absent, master_db_name is left as it was and the method still returns 0.
    const std::string command = "runuser -l gpadmin -c 'gpconfig -s adcc.db'";
    std::string output;
    if (tq_utils_common::execute_command(command, output) != 0) {
        log_command_failure(kSig, ": the following command produced an error:", command, output);
        return 1;
    }
    const std::vector<std::string> lines = tq_strings::split(output, "\n");
    if (lines.size() > 2) {
        const std::vector<std::string> pieces = tq_strings::split(lines[2], "Master  value: ");
        if (pieces.size() > 1)
            master_db_name = pieces[1];
    }
    return 0;
}

int TqModuleGreenPlum::get_db_list()
{
    constexpr const char* kSig = "int TqModuleGreenPlum::get_db_list()";
    std::string output;
    // The command is built in a lambda that run_command calls. master_db_name is quoted as one
    // shell operand.
    const auto command = [this] {
        return runuser_double_quoted("psql -tAc \"SELECT datname FROM pg_database\" -d " +
                                     telvinor::quote_operand_for_shell(master_db_name));
    };
    if (run_command(kSig, command, output) != 0)
        return 1;
    // Each remaining output line is one database name, appended to db_list.
    for (const auto& name : tq_strings::split(output, "\n")) {
        if (name != "template1" && name != "template0" && !name.empty())
            db_list.push_back(name);
    }
    return 0;
}

bool TqModuleGreenPlum::does_remote_dir_exist(const std::string& host, const std::string& dir)
{
    constexpr const char* kSig = "bool TqModuleGreenPlum::does_remote_dir_exist(const string&, const string&)";
    // An unsafe value, which quoting rejects by throwing, is logged and answered as "no
    // directory". Any nonzero exit status, including one from ssh itself, also reads as "no
    // directory".
    try {
        const std::string command =
            runuser_double_quoted(ssh_command(host, "test -d " + telvinor::quote_operand_for_shell(dir)));
        std::string output;
        return tq_utils_common::execute_command(command, output) == 0;
    } catch (const telvinor::unsafe_shell_value& e) {
        log_unsafe_value(kSig, e);
        return false;
    }
}

namespace {

// Runs "runuser -l gpadmin -c \"ssh <host> '<verb> <dir>'\"".
[[nodiscard]] int run_remote_dir_command(const char* sig, const std::string& host, const std::string& verb,
                                         const std::string& dir)
{
    // The verb is put in unquoted, so "rm -rf" and "mkdir -p" keep their options. Only the
    // directory is quoted.
    return run_command(sig, [&] {
        return runuser_double_quoted(ssh_command(host, verb + " " + telvinor::quote_operand_for_shell(dir)));
    });
}

} // namespace

int TqModuleGreenPlum::remove_remote_dir(const std::string& host, const std::string& dir)
{
    constexpr const char* kSig = "int TqModuleGreenPlum::remove_remote_dir(const string&, const string&)";
    return run_remote_dir_command(kSig, host, "rm -rf", dir);
}

int TqModuleGreenPlum::create_remote_dir(const std::string& host, const std::string& dir)
{
    constexpr const char* kSig = "int TqModuleGreenPlum::create_remote_dir(const string&, const string&)";
    return run_remote_dir_command(kSig, host, "mkdir -p", dir);
}

int TqModuleGreenPlum::change_dir_ownership(const std::string& host, const std::string& dir)
{
    constexpr const char* kSig = "int TqModuleGreenPlum::change_dir_ownership(const string&, const string&)";
    // This runs as the caller, not through runuser. For "localhost" the chown runs directly, and
    // for any other host it goes over ssh.
    return run_command(kSig, [&] {
        const std::string chown = "/bin/chown -R gpadmin:gpadmin " + telvinor::quote_operand_for_shell(dir);
        return host == "localhost" ? chown : ssh_command(host, chown);
    });
}

namespace {

// The first line of the output that names one of the folders; empty when
// none does (ssh may print lines of its own).
std::string folder_named_in(const std::string& output, const std::vector<std::string>& folders)
{
    // Only a line equal to one of the folders counts, so extra lines from ssh cannot be taken for
    // a folder.
    for (const auto& line : tq_strings::split(output, "\n")) {
        if (std::find(folders.begin(), folders.end(), line) != folders.end())
            return line;
    }
    return std::string();
}

} // namespace

// The loop prints the first folder on the way that is not there yet: the
// topmost one "mkdir -p" then makes.
int TqModuleGreenPlum::make_remote_dir(const std::string& host, const std::string& dir, std::string& made)
{
    constexpr const char* kSig = "int TqModuleGreenPlum::make_remote_dir(const string&, const string&, string&)";
    // made is cleared first, so a failure or an existing directory leaves it empty.
    made.clear();
    const std::vector<std::string> folders = tq_paths::folders_on_the_way(dir);
    std::string output;
    if (run_command(
            kSig,
            [&] {
                std::string probe = "for d in";
                for (const auto& folder : folders)
                    probe += " " + telvinor::quote_operand_for_shell(folder);
                // The "test -L" makes a dangling link count as present, because "test -e" follows
                // links and would report it missing. This means mkdir would not be recorded as
                // having made it.
                probe += "; do if test ! -e \"$d\" && test ! -L \"$d\"; then echo \"$d\"; break; fi; done";
                return runuser_double_quoted(ssh_command(host, probe));
            },
            output) != 0)
        return 1;
    // The probe runs before mkdir, so its output names the topmost folder that this call creates.
    // If everything already existed, nothing is printed and made stays empty.
    if (create_remote_dir(host, dir) != 0)
        return 1;
    made = folder_named_in(output, folders);
    return 0;
}

// "find" prints the folder itself ("d ") and what lies one and two levels
// below it, one "<type> <path>" line each; nothing when it does not exist.
// A backup's layout is a few lines a segment: gpadmin may have filled the
// folder with anything, so a longer listing is no backup of this program.
int TqModuleGreenPlum::list_backup_dir(const std::string& host, const std::string& dir, std::string& listing)
{
    // This is a cap of 16 MiB on the output that run_command returns.
    constexpr std::size_t kListingBytes = 16 * 1024 * 1024;
    constexpr const char* kSig = "int TqModuleGreenPlum::list_backup_dir(const string&, const string&, string&)";
    return run_command(
        kSig,
        [&] {
            const std::string quoted = telvinor::quote_operand_for_shell(dir);
            // "%P" drops the starting path, so the folder itself prints as its type letter with an
            // empty path. Without -L, find does not follow a link given as the start point. The
            // "test -L" lets a dangling link still be listed. On "localhost" the command runs as
            // the caller, without runuser.
            const std::string list = "if test -e " + quoted + " || test -L " + quoted + "; then find " + quoted +
                                     " -maxdepth 2 -printf '%y %P\\n'; fi";
            return host == "localhost" ? list : runuser_double_quoted(ssh_command(host, list));
        },
        listing, kListingBytes);
}

// The operation directory is left alone when these fail: on the archiving
// path it holds the snapshot file already reported to the client daemon.
int TqModuleGreenPlum::drop_database(const std::string& name)
{
    constexpr const char* kSig = "int TqModuleGreenPlum::drop_database(const string&)";
    // The name is quoted as one operand inside the single-quoted runuser command. The drop is
    // logged only when it succeeded.
    const auto command = [&] { return runuser_single_quoted("dropdb " + telvinor::quote_operand_for_shell(name)); };
    if (run_command(kSig, command) != 0)
        return 1;
    TqLogStream(TqLogLvl::Info) << "Database '" << name << "' has been dropped" << std::endl;
    return 0;
}

int TqModuleGreenPlum::create_database(const std::string& name)
{
    constexpr const char* kSig = "int TqModuleGreenPlum::create_database(const string&)";
    const auto command = [&] {
        // createdb connects to this node's name on port 5432, with both the host name and the
        // database name quoted.
        return runuser_single_quoted("createdb -h " + telvinor::quote_operand_for_shell(tq_utils_common::get_nodename()) +
                                     " -p 5432 " + telvinor::quote_operand_for_shell(name));
    };
    if (run_command(kSig, command) != 0)
        return 1;
    TqLogStream(TqLogLvl::Info) << "Database '" << name << "' has been created" << std::endl;
    return 0;
}

int TqModuleGreenPlum::get_environment_variable(const char* name, std::string& value)
{
    // An unset variable returns 1 and leaves value untouched. A variable that is set but empty
    // returns 0 with an empty value.
    const char* found = std::getenv(name);
    if (found == nullptr)
        return 1;
    value = found;
    return 0;
}
