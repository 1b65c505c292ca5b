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

bool TqModuleUniversal::make_backup_remotely()
{
    constexpr const char* kSig = "bool TqModuleUniversal::make_backup_remotely()";

    const std::string& host = options_.remote_host;
    // Every command text is built before the first one runs, so that a value
    // refused for a command line stops the road before anything is copied.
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
    try {
        if (!make_backup_cmd_common(archiver))
            return false;
        if (options_.autonomous) {
            TqLogStream(TqLogLvl::Error) << kSig << ": Autonomous mode is not supported for remote backup tqfd mode"
                                         << std::endl;
            return false;
        }
        const std::string secret = get_task_secret();
        const std::string meta = meta_filename();
        const std::string snapshot_dir = snapshot_directory_path();
        archiver += " -M " + quote_for_shell(options_.media_server) + " -N " + quote_for_shell(options_.archive_name) +
                    " -T " + quote_for_shell(options_.task_id);
        archiver += " -s " + quote_for_shell(secret);
        archiver += " -m " + quote_for_shell(meta);
        if (options_.dgst) {
            TqLogStream(TqLogLvl::Error) << kSig << ": Digital signature is not supported for remote backup tqfd mode"
                                         << std::endl;
            return false;
        }
        const bool restrictions_exist = local_file_exists(options_.restriction_list_path);
        const std::string remote_restrictions =
            snapshot_dir + "/" + (restrictions_exist ? file_name_of(options_.restriction_list_path) : std::string());
        if (options_.local_restrictions && restrictions_exist)
            archiver += " -X " + quote_for_shell(remote_restrictions);
        if (options_.crypto != "nocrypt") {
            TqLogStream(TqLogLvl::Error) << kSig << ": Encrytping signature is not supported for remote backup tqfd mode"
                                         << std::endl;
            return false;
        }
        archiver += " 2>&1";

        const std::string user = telvinor::quote_operand_for_shell(options_.remote_user);
        const std::string remote = telvinor::quote_operand_for_shell(host);
        prefix = std::string(kSsh) + " -q -l " + user + " " + remote + " ";
        // "user@host:path" for scp; user and host are checked above.
        const auto at_remote = [&](const std::string& path) {
            return quote_for_shell(options_.remote_user + "@" + host + ":" + path);
        };

        probe = prefix + " -o ConnectTimeout=" + std::to_string(5) + " -o PasswordAuthentication=no" +
                " -o PubkeyAuthentication=yes" + " -o BatchMode=yes" + " 'exit 0'";
        test_directory = prefix + quoted_remote_command("test -d " + quote_for_shell(options_.tmp_operation_directory));
        make_directories = prefix + quoted_remote_command("mkdir -p " + quote_for_shell(snapshot_dir) + " " +
                                                          kRemoteTasksDirectory);
        copy_secret = std::string(kScp) + " " + quote_for_shell(secret) + " " + at_remote(secret);
        copy_list = std::string(kScp) + " " + quote_for_shell(options_.resource_list_file) + " " +
                    at_remote(options_.resource_list_file);
        if (restrictions_exist)
            copy_restrictions = std::string(kScp) + " " + quote_for_shell(options_.restriction_list_path) + " " +
                                at_remote(snapshot_dir);
        remote_archiver = prefix + quoted_remote_command(archiver);
        test_meta = prefix + quoted_remote_command("test -f " + quote_for_shell(meta));
        copy_meta_back = std::string(kScp) + " " + at_remote(remote_source_path(meta)) + " " + quote_for_shell(meta);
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

    std::string output;
    const auto run = [&output](const std::string& command) {
        return tq_utils_common::execute_command(command, output) == 0;
    };
    const auto command_failed = [&](const std::string& command) {
        TqLogStream(TqLogLvl::Error) << kSig << ": the following command produced an error: " << command << "\n"
                                     << "command output: " << output << std::endl;
    };

    TqLogStream(TqLogLvl::Info) << "Testing connection to remote host: " << host << std::endl;
    if (!run(probe)) {
        TqLogStream(TqLogLvl::Error) << kSig << ": the ssh unable to connect. " << "command output: " << output << "\n"
                                     << "ssh connection failed to: " << host << std::endl;
        return false;
    }
    if (!run(test_directory)) {
        TqLogStream(TqLogLvl::Error) << kSig << "command output: " << output << "\n"
                                     << "folder: " << options_.tmp_operation_directory
                                     << " does not exist on remote host: " << host << std::endl;
        return false;
    }
    TqLogStream(TqLogLvl::Info) << "Creating directories on remote host: " << host << std::endl;
    if (!run(make_directories)) {
        command_failed(make_directories);
        return false;
    }

    // From here on the remote host holds files of this task: every way out
    // cleans it. On a failure the clean-up's result is not looked at: the
    // failure decides, and the clean-up has logged what it could not remove.
    const auto clean_after_failure = [&] { static_cast<void>(cleanup_remote_host(prefix)); };
    TqLogStream(TqLogLvl::Info) << "Coping files to remote host: " << host << std::endl;
    for (const std::string* copy : {&copy_secret, &copy_list, &copy_restrictions}) {
        if (copy->empty())
            continue;
        if (!run(*copy)) {
            command_failed(*copy);
            clean_after_failure();
            return false;
        }
    }

    TqLogStream(TqLogLvl::Info) << "Starting remote TQFD execution on remote host: " << host << std::endl;
    std::string tqfd_output;
    std::string progress;
    // The pid that the remote archiver announces belongs to the remote host;
    // the signal handlers must not send signals to that number here.
    pid_t remote_pid = 0;
    if (!run_tqfd_command(remote_archiver, tqfd_output, remote_pid, progress)) {
        TqLogStream(TqLogLvl::Error) << kSig << ": remote TQFD command " << remote_archiver << "\n"
                                     << " produced an error, " << "tqfd out: " << tqfd_output << std::endl;
        clean_after_failure();
        return false;
    }
    TqLogStream(TqLogLvl::Info) << "Remote TQFD execution finished successfully" << std::endl;

    if (!run(test_meta)) {
        TqLogStream(TqLogLvl::Error) << kSig << ": the following command produced an error: " << test_meta << "\n"
                                     << "command output: " << output << "\n"
                                     << "metafile: " << meta_filename() << " does not exist on remote host: " << host
                                     << std::endl;
        clean_after_failure();
        return false;
    }
    TqLogStream(TqLogLvl::Info) << "Coping resulting files from remote host: " << host << std::endl;
    if (!run(copy_meta_back)) {
        command_failed(copy_meta_back);
        clean_after_failure();
        return false;
    }

    if (!cleanup_remote_host(prefix))
        TqLogStream(TqLogLvl::Warning) << kSig << ": unable to cleanup remote host: " << host << std::endl;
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
