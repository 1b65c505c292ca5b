// Remote backup host: the archiver runs on another host through ssh; the
// files it needs go there with scp and the meta file comes back.
//
// Every command passes two shells: the local one that runs ssh, and the
// remote one that runs what ssh hands over. Values are quoted for the remote
// shell first, then the remote command is quoted for the local one.

#include <string>

#include <boost/filesystem.hpp>

#include "foundation/tq_logger.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_utils_common.h"
#include "module/tq_modules_common.h"

namespace {

constexpr const char* kSsh = "/usr/bin/ssh";
constexpr const char* kScp = "/usr/bin/scp";
constexpr const char* kRemoteTasksDirectory = "/opt/telvinor/var/tasks/";

using telvinor::quote_for_shell;

// One argument of the local shell, handed by ssh to the remote shell.
std::string quoted_remote_command(const std::string& text)
{
    return "\"" + telvinor::escape_in_double_quotes(text) + "\"";
}

std::string file_name_of(const std::string& path)
{
    return boost::filesystem::path(path).filename().string();
}

// scp fetches a remote file by pattern: its glob characters (and the
// backslash that escapes them) are escaped so that the name is taken as it is.
std::string remote_source_path(const std::string& path)
{
    std::string out;
    for (char c : path) {
        if (c == '\\' || c == '*' || c == '?' || c == '[')
            out += '\\';
        out += c;
    }
    return out;
}

bool local_file_exists(const std::string& path)
{
    boost::system::error_code ec;
    return !path.empty() && boost::filesystem::exists(path, ec);
}

} // namespace

// The command lines of a remote backup, and the output the commands leave
// behind: it gathers across the commands, as each error message shows it.
struct TqModuleUniversal::RemoteBackup {
    std::string secret;
    std::string meta;
    std::string snapshot_dir;
    bool restrictions_exist = false;
    std::string prefix;
    std::string archiver;
    std::string probe;
    std::string test_directory;
    std::string make_directories;
    std::string copy_secret;
    std::string copy_list;
    std::string copy_restrictions;
    std::string remote_archiver;
    std::string test_meta;
    std::string copy_meta_back;
    std::string output;
};

namespace {

constexpr const char* kMakeBackupRemotelySig = "bool TqModuleUniversal::make_backup_remotely()";

bool run_remote_step(const std::string& command, std::string& output)
{
    return tq_utils_common::execute_command(command, output) == 0;
}

void log_remote_command_failed(const std::string& command, const std::string& output)
{
    TqLogStream(TqLogLvl::Error) << kMakeBackupRemotelySig << ": the following command produced an error: " << command
                                 << "\n"
                                 << "command output: " << output << std::endl;
}

} // namespace

bool TqModuleUniversal::make_backup_remotely()
{
    RemoteBackup remote;
    if (!make_remote_backup_commands(remote))
        return false;
    if (!prepare_remote_host(remote))
        return false;

    // From here on the remote host holds files of this task: every way out
    // cleans it. On a failure the clean-up's result is not looked at: the
    // failure decides, and the clean-up has logged what it could not remove.
    if (!copy_files_to_remote_host(remote) || !run_remote_archiver(remote) || !fetch_remote_meta(remote)) {
        static_cast<void>(cleanup_remote_host(remote.prefix));
        return false;
    }

    if (!cleanup_remote_host(remote.prefix))
        TqLogStream(TqLogLvl::Warning) << kMakeBackupRemotelySig << ": unable to cleanup remote host: "
                                       << options_.remote_host << std::endl;
    return true;
}

// Every command text is built before the first one runs, so that a value
// refused for a command line stops the road before anything is copied.
bool TqModuleUniversal::make_remote_backup_commands(RemoteBackup& remote)
{
    constexpr const char* kSig = kMakeBackupRemotelySig;
    try {
        if (!make_remote_archiver_command(remote))
            return false;
        make_remote_host_commands(remote);
    } catch (const telvinor::unsafe_shell_value& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": " << e.what() << std::endl;
        return false;
    } catch (const boost::filesystem::filesystem_error& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": filesystem error: " << e.what() << std::endl;
        return false;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": " << e.what() << std::endl;
        return false;
    }
    return true;
}

// The archiver's command line as the remote shell runs it; refuses what the
// remote mode does not support.
bool TqModuleUniversal::make_remote_archiver_command(RemoteBackup& remote)
{
    constexpr const char* kSig = kMakeBackupRemotelySig;
    std::string& archiver = remote.archiver;
    if (!make_backup_cmd_common(archiver))
        return false;
    if (options_.autonomous) {
        TqLogStream(TqLogLvl::Error) << kSig << ": Autonomous mode is not supported for remote backup tqfd mode"
                                     << std::endl;
        return false;
    }
    remote.secret = get_task_secret();
    remote.meta = meta_filename();
    remote.snapshot_dir = snapshot_directory_path();
    archiver += " -M " + quote_for_shell(options_.media_server) + " -N " + quote_for_shell(options_.archive_name) +
                " -T " + quote_for_shell(options_.task_id);
    archiver += " -s " + quote_for_shell(remote.secret);
    archiver += " -m " + quote_for_shell(remote.meta);
    if (options_.dgst) {
        TqLogStream(TqLogLvl::Error) << kSig << ": Digital signature is not supported for remote backup tqfd mode"
                                     << std::endl;
        return false;
    }
    remote.restrictions_exist = local_file_exists(options_.restriction_list_path);
    const std::string remote_restrictions =
        remote.snapshot_dir + "/" +
        (remote.restrictions_exist ? file_name_of(options_.restriction_list_path) : std::string());
    if (options_.local_restrictions && remote.restrictions_exist)
        archiver += " -X " + quote_for_shell(remote_restrictions);
    if (options_.crypto != "nocrypt") {
        TqLogStream(TqLogLvl::Error) << kSig << ": Encrytping signature is not supported for remote backup tqfd mode"
                                     << std::endl;
        return false;
    }
    archiver += " 2>&1";
    return true;
}

void TqModuleUniversal::make_remote_host_commands(RemoteBackup& remote) const
{
    const std::string& host = options_.remote_host;
    const std::string user = telvinor::quote_operand_for_shell(options_.remote_user);
    const std::string remote_host = telvinor::quote_operand_for_shell(host);
    const std::string& prefix = remote.prefix = std::string(kSsh) + " -q -l " + user + " " + remote_host + " ";
    // "user@host:path" for scp; user and host are checked above.
    const auto at_remote = [&](const std::string& path) {
        return quote_for_shell(options_.remote_user + "@" + host + ":" + path);
    };

    remote.probe = prefix + " -o ConnectTimeout=" + std::to_string(5) + " -o PasswordAuthentication=no" +
                   " -o PubkeyAuthentication=yes" + " -o BatchMode=yes" + " 'exit 0'";
    remote.test_directory =
        prefix + quoted_remote_command("test -d " + quote_for_shell(options_.tmp_operation_directory));
    remote.make_directories = prefix + quoted_remote_command("mkdir -p " + quote_for_shell(remote.snapshot_dir) + " " +
                                                             kRemoteTasksDirectory);
    remote.copy_secret = std::string(kScp) + " " + quote_for_shell(remote.secret) + " " + at_remote(remote.secret);
    remote.copy_list = std::string(kScp) + " " + quote_for_shell(options_.resource_list_file) + " " +
                       at_remote(options_.resource_list_file);
    if (remote.restrictions_exist)
        remote.copy_restrictions = std::string(kScp) + " " + quote_for_shell(options_.restriction_list_path) + " " +
                                   at_remote(remote.snapshot_dir);
    remote.remote_archiver = prefix + quoted_remote_command(remote.archiver);
    remote.test_meta = prefix + quoted_remote_command("test -f " + quote_for_shell(remote.meta));
    remote.copy_meta_back =
        std::string(kScp) + " " + at_remote(remote_source_path(remote.meta)) + " " + quote_for_shell(remote.meta);
}

// Connection, operation directory and this task's directories on the remote
// host; nothing of this task is there yet when it fails.
bool TqModuleUniversal::prepare_remote_host(RemoteBackup& remote)
{
    constexpr const char* kSig = kMakeBackupRemotelySig;
    const std::string& host = options_.remote_host;
    std::string& output = remote.output;
    TqLogStream(TqLogLvl::Info) << "Testing connection to remote host: " << host << std::endl;
    if (!run_remote_step(remote.probe, output)) {
        TqLogStream(TqLogLvl::Error) << kSig << ": the ssh unable to connect. " << "command output: " << output << "\n"
                                     << "ssh connection failed to: " << host << std::endl;
        return false;
    }
    if (!run_remote_step(remote.test_directory, output)) {
        TqLogStream(TqLogLvl::Error) << kSig << "command output: " << output << "\n"
                                     << "folder: " << options_.tmp_operation_directory
                                     << " does not exist on remote host: " << host << std::endl;
        return false;
    }
    TqLogStream(TqLogLvl::Info) << "Creating directories on remote host: " << host << std::endl;
    if (!run_remote_step(remote.make_directories, output)) {
        log_remote_command_failed(remote.make_directories, output);
        return false;
    }
    return true;
}

bool TqModuleUniversal::copy_files_to_remote_host(RemoteBackup& remote)
{
    TqLogStream(TqLogLvl::Info) << "Coping files to remote host: " << options_.remote_host << std::endl;
    for (const std::string* copy : {&remote.copy_secret, &remote.copy_list, &remote.copy_restrictions}) {
        if (copy->empty())
            continue;
        if (!run_remote_step(*copy, remote.output)) {
            log_remote_command_failed(*copy, remote.output);
            return false;
        }
    }
    return true;
}

bool TqModuleUniversal::run_remote_archiver(const RemoteBackup& remote)
{
    constexpr const char* kSig = kMakeBackupRemotelySig;
    TqLogStream(TqLogLvl::Info) << "Starting remote TQFD execution on remote host: " << options_.remote_host
                                << std::endl;
    std::string tqfd_output;
    std::string progress;
    // The pid that the remote archiver announces belongs to the remote host;
    // the signal handlers must not send signals to that number here.
    pid_t remote_pid = 0;
    if (!run_tqfd_command(remote.remote_archiver, tqfd_output, remote_pid, progress)) {
        TqLogStream(TqLogLvl::Error) << kSig << ": remote TQFD command " << remote.remote_archiver << "\n"
                                     << " produced an error, " << "tqfd out: " << tqfd_output << std::endl;
        return false;
    }
    TqLogStream(TqLogLvl::Info) << "Remote TQFD execution finished successfully" << std::endl;
    return true;
}

// The meta file the remote archiver wrote comes back to this host.
bool TqModuleUniversal::fetch_remote_meta(RemoteBackup& remote)
{
    constexpr const char* kSig = kMakeBackupRemotelySig;
    const std::string& host = options_.remote_host;
    std::string& output = remote.output;
    if (!run_remote_step(remote.test_meta, output)) {
        TqLogStream(TqLogLvl::Error) << kSig << ": the following command produced an error: " << remote.test_meta
                                     << "\n"
                                     << "command output: " << output << "\n"
                                     << "metafile: " << meta_filename() << " does not exist on remote host: " << host
                                     << std::endl;
        return false;
    }
    TqLogStream(TqLogLvl::Info) << "Coping resulting files from remote host: " << host << std::endl;
    if (!run_remote_step(remote.copy_meta_back, output)) {
        log_remote_command_failed(remote.copy_meta_back, output);
        return false;
    }
    return true;
}

bool TqModuleUniversal::cleanup_remote_host(const std::string& prefix)
{
    constexpr const char* kSig = "bool TqModuleUniversal::cleanup_remote_host(const string&)";
    TqLogStream(TqLogLvl::Info) << "Cleaning remote host" << std::endl;
    bool result = true;
    std::string output;
    try {
        const std::string snapshot_dir = snapshot_directory_path();
        std::string files = quote_for_shell(options_.resource_list_file) + " " + quote_for_shell(get_task_secret()) +
                            " " + quote_for_shell(meta_filename());
        if (local_file_exists(options_.restriction_list_path))
            files += " " + quote_for_shell(snapshot_dir + "/" + file_name_of(options_.restriction_list_path));
        const std::string remove_files = prefix + "'" + telvinor::escape_in_single_quotes("rm " + files) + "'";
        const std::string remove_directory = prefix + quoted_remote_command("rmdir " + quote_for_shell(snapshot_dir));

        for (const std::string* command : {&remove_files, &remove_directory}) {
            if (tq_utils_common::execute_command(*command, output) != 0) {
                TqLogStream(TqLogLvl::Warning) << kSig << ": the following command produced an error: " << *command
                                               << "\n"
                                               << "command output: " << output << std::endl;
                result = false;
            }
        }
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Warning) << kSig << ": " << e.what() << std::endl;
        return false;
    }
    return result;
}
