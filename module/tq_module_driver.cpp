// The task driver: constructor, init, run() with the sequence of every
// operation and its exit status, local restrictions and user scripts.

#include <unistd.h>

#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "foundation/tq_file_errors.h"
#include "foundation/tq_file_modes.h"
#include "foundation/tq_logger.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_signal_events.h"
#include "foundation/tq_strings.h"
#include "foundation/tq_utils_common.h"
#include "foundation/tq_version.h"
#include "module/tq_modules_common.h"

namespace fs = boost::filesystem;

namespace {

// Logged by finished_status whenever a run ends with the completeness status.
constexpr const char* kCompletenessWarning =
    "The work of the module is completed without a guarantee of completeness and consistency of the data";
// run_script runs scripts only from this directory.
constexpr const char* kScriptsDirectory = "/opt/telvinor/scripts";
// run() logs under its own signature, also from the steps it is split into.
constexpr const char* kRunSig = "unsigned int TqModuleUniversal::run()";

// Shorthand for quoting values in log lines.
std::string quoted(const std::string& value) { return telvinor::as_quoted(value); }

// Between the steps of a task: handle what the signal handlers recorded
// (a pause holds here, a termination request never returns).
void checkpoint() { tq_utils_common::dispatch_signal_events(); }

// A finished backup, restore or replica: 0, or 100 with the warning when the
// data may be incomplete or inconsistent.
unsigned int finished_status(bool completeness_not_guaranteed)
{
    // The flag is set by run_tqfd_command when the archiver exits with code 100.
    if (completeness_not_guaranteed) {
        TqLogStream(TqLogLvl::Warning) << kCompletenessWarning << std::endl;
        return exit_status::completeness_not_guaranteed;
    }
    return exit_status::success;
}

// The answer to "is this backup type supported?".
unsigned int backup_type_supported_status(const TqModuleOptions& options)
{
    // Full backups are always supported; the other two depend on the options' flags, and any other
    // value counts as unsupported.
    switch (options.backup_type) {
    case backup_full:
        return exit_status::success;
    case backup_incremental:
        if (options.incremental_supported)
            return exit_status::success;
        TqLogStream(TqLogLvl::Error) << ": incremental backup is not supported by module " << options.module_path
                                     << std::endl;
        return exit_status::type_not_supported;
    case backup_differential:
        if (options.differential_supported)
            return exit_status::success;
        TqLogStream(TqLogLvl::Error) << ": differential backup is not supported by module " << options.module_path
                                     << std::endl;
        return exit_status::type_not_supported;
    default:
        TqLogStream(TqLogLvl::Error) << ": unknown backup type!" << std::endl;
        return exit_status::type_not_supported;
    }
}

} // namespace

TqModuleUniversal::TqModuleUniversal(const TqModuleOptions& options) : options_(options)
{
    // The flag names must exist before any archiver command line is built.
    init_tqfd_flags();
}

TqModuleUniversal::~TqModuleUniversal()
{
    // Restores the default signal dispositions before anything else goes.
    signal_handler.reset();
}

bool TqModuleUniversal::init(int argc, char** argv)
{
    constexpr const char* kSig = "bool TqModuleUniversal::init(int, char**)";
    try {
        // Installed first, so signals are recorded from the start; the destructor resets it.
        signal_handler = TqModuleSignalHandler::init(this);

        if (!parse_module_options(argc, argv, options_))
            return false;

        const int op = options_.operation;
        // Only these four operations may use client-defined storages; the others are ready once
        // the options are parsed.
        if (op != op_backup && op != op_restore && op != op_delete_from_client_defined_storage &&
            op != op_verify_in_client_defined_storage)
            return true;
        // An e-signature query needs no storages.
        if (options_.need_esign)
            return true;

        if (!load_client_defined_storages()) {
            TqLogStream(TqLogLvl::Error) << kSig << ": Can't load cliend defined storages info" << std::endl;
            return false;
        }
        // With no storages configured there is nothing to prepare.
        if (client_defined_storages.empty())
            return true;
        if (!client_defined_storage_prepare()) {
            TqLogStream(TqLogLvl::Error) << kSig << ": can't prepare the module to work with client defined storage"
                                         << std::endl;
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": " << e.what() << std::endl;
        return false;
    }
}

unsigned int TqModuleUniversal::run()
{
    try {
        // Each operation's status comes from run_operation; run adds only the last checkpoint and
        // turns exceptions into unexpected_exception.
        const unsigned int status = run_operation();
        // A termination request that arrived after the last wait still ends
        // the run with its own status.
        checkpoint();
        return status;
    } catch (const fs::filesystem_error& e) {
        // filesystem_error comes before std::exception, which it derives from; every other
        // std::exception is logged under the "Database error" text.
        TqLogStream(TqLogLvl::Error) << kRunSig << ": filesystem error: " << e.what() << std::endl;
        return exit_status::unexpected_exception;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kRunSig << ": Database error: " << e.what() << std::endl;
        return exit_status::unexpected_exception;
    }
}

unsigned int TqModuleUniversal::run_operation()
{
    const int op = options_.operation;

    // An e-signature query answers only that question, whatever the operation would otherwise do.
    if (options_.need_esign)
        return need_esign_for_operation(options_.operation) ? exit_status::success : exit_status::esign_not_needed;

    // The pid is printed for operations whose values lie from op_backup to op_apply_replica,
    // before the first checkpoint.
    if (op >= op_backup && op <= op_apply_replica)
        std::cout << "MODULE PID:" << getpid() << std::endl;

    // A signal recorded during init is handled before the operation starts.
    checkpoint();
    switch (op) {
    // Listing and checking operations need the module configuration; the capability queries answer
    // from the options alone.
    case op_check_client:
        if (!load_config_or_log())
            return exit_status::config_not_loaded;
        return static_cast<unsigned>(check_client(true));
    case op_update_config:
        return upgrade_config() ? exit_status::success : exit_status::upgrade_failed;
    case op_list_resources:
        if (!load_config_or_log())
            return exit_status::config_not_loaded;
        return static_cast<unsigned>(list_all_resources());
    case op_list_resources_with_headers:
        if (!load_config_or_log())
            return exit_status::config_not_loaded;
        return static_cast<unsigned>(list_all_resources_with_header_labels());
    case op_list_headers:
        if (!load_config_or_log())
            return exit_status::config_not_loaded;
        return static_cast<unsigned>(list_header_labels());
    case op_backup_type_supported:
        return backup_type_supported_status(options_);
    case op_dedup_supported:
        return options_.dedup_supported ? exit_status::success : exit_status::dedup_not_supported;
    case op_archiving_supported:
        return options_.archiving_supported ? exit_status::success : exit_status::archiving_not_supported;
    case op_backup:
    case op_backup_list:
    case op_create_replica:
        // Backup, backup list and replica creation share one road; check_resource_to_back_up and
        // make_and_close_backup tell them apart.
        return run_backup();
    case op_restore:
        return run_restore();
    case op_apply_replica:
        return run_apply_replica();
    case op_version:
        std::cout << telvinor::version_current << std::endl;
        return exit_status::success;
    case op_show_backup_options:
        autonomous_options();
        return exit_status::success;
    case op_autonomous_supported:
        return options_.autonomous_supported ? exit_status::success : exit_status::autonomous_not_supported;
    case op_show_module_properties:
        module_properties();
        return exit_status::success;
    case op_restore_parameters:
        list_restore_parameters();
        return exit_status::success;
    case op_delete_from_client_defined_storage:
        return run_delete();
    case op_verify_in_client_defined_storage:
        return run_verify();
    default:
        // An unknown operation does nothing and reports no_operation.
        return exit_status::no_operation;
    }
}

bool TqModuleUniversal::load_config_or_log()
{
    if (load_module_config())
        return true;
    TqLogStream(TqLogLvl::Error) << "Unable to load configuration from config file." << std::endl;
    return false;
}

exit_status::code TqModuleUniversal::lock_and_load_config(const std::string& key,
                                                           telvinor::module::resource_file_scoped_lock& scoped)
{
    // The lock is taken before the configuration loads, so a busy resource fails at once with
    // busy.
    if (!lock_resource(key, scoped))
        return exit_status::busy;
    checkpoint();
    if (!load_config_or_log())
        return exit_status::config_not_loaded;
    return exit_status::success;
}

exit_status::code TqModuleUniversal::unpack_task_snapshot_file(bool required,
                                                                telvinor::module::resource_file_lock* lock,
                                                                telvinor::module::resource_file_scoped_lock* scoped)
{
    // The snapshot is unpacked only when a file was given or the caller requires one; otherwise
    // only the locking and take_unpacked_snapshot_file steps run.
    const bool given = !options_.meta_file.empty() || required;
    if (!given || unpack_snapshot_directory(options_.meta_file) == snapshot_step::done) {
        checkpoint();
        // The restore lock is taken after unpacking; a null lock skips locking, and scoped is used
        // only together with a lock. On busy the unpacked directory is removed.
        if (lock != nullptr && !lock_restored_resource(*lock, *scoped)) {
            remove_reference_snapshot_directory();
            return exit_status::busy;
        }
        if (take_unpacked_snapshot_file() == snapshot_step::done)
            return exit_status::success;
    }
    // Reached when unpacking or taking the snapshot file fails; the unpacked directory is removed
    // either way.
    TqLogStream(TqLogLvl::Error) << "Unable to unpack snapshot file: " << quoted(options_.meta_file) << "."
                                 << std::endl;
    remove_reference_snapshot_directory();
    return exit_status::unpack_failed;
}

bool TqModuleUniversal::lock_resource(const std::string& key, telvinor::module::resource_file_scoped_lock& scoped)
{
    // Without one_backup_at_a_time no lock is taken and the call succeeds.
    if (!options_.one_backup_at_a_time)
        return true;
    if (!reassign_resource_locker(key))
        return false;
    // The lock goes into the member resource_lock, which lock_restored_resource compares its own
    // lock file against.
    return adopt_resource_lock(resource_lock, key, scoped);
}

bool TqModuleUniversal::adopt_resource_lock(telvinor::module::resource_file_lock& lock, const std::string& key,
                                            telvinor::module::resource_file_scoped_lock& scoped)
{
    // A key may come from a record read back from the server.
    const std::string shown = quoted(telvinor::printable(key));
    // try_lock does not wait: a resource held by another process fails at once.
    if (!lock.try_lock()) {
        TqLogStream(TqLogLvl::Error) << "resource " << shown << " is busy by another process!" << std::endl;
        return false;
    }
    // accept_ownership wraps the lock already taken, so the scoped lock unlocks it when it ends;
    // the swap hands it to the caller's scoped.
    telvinor::module::resource_file_scoped_lock adopted(lock, boost::interprocess::accept_ownership);
    scoped.swap(adopted);
    TqLogStream(TqLogLvl::Debug) << "resource" << shown << " locked." << std::endl;
    return true;
}

bool TqModuleUniversal::lock_restored_resource(telvinor::module::resource_file_lock& lock,
                                               telvinor::module::resource_file_scoped_lock& scoped)
{
    constexpr const char* kSig = "bool TqModuleUniversal::lock_restored_resource()";
    if (!options_.one_backup_at_a_time)
        return true;
    // An empty key means no restored resource needs a lock; here resource_to_restore always
    // returns an empty one.
    const std::string key = resource_to_restore();
    if (key.empty())
        return true;
    try {
        // Lock files are named after the module's file name and the key.
        const std::string module = fs::path(options_.module_path).filename().generic_string();
        namespace lk = telvinor::module;
        // The record id may name the same lock file: this run holds it already,
        // and a second descriptor on it would drop the lock when it closes.
        if (lk::resource_lock_file_handler::make_lock_file_path(
                lk::resource_lock_file_handler::make_lock_file_name(module, key)) ==
            resource_lock.resource_lock_file_path())
            return true;
        // The new lock replaces whatever `lock` held; a constructor that throws fails the call.
        lk::resource_file_lock made(module, key);
        lock.swap(made);
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": " << quoted(telvinor::printable(key))
                                     << " resource locking failed (" << e.what() << ")!" << std::endl;
        return false;
    }
    return adopt_resource_lock(lock, key, scoped);
}

std::string TqModuleUniversal::resource_to_restore()
{
    return std::string();
}

unsigned int TqModuleUniversal::run_backup()
{
    // Released when run_backup returns, after the ScratchRemover below has run.
    telvinor::module::resource_file_scoped_lock scoped;
    const exit_status::code locked = lock_and_load_config(options_.resource, scoped);
    if (locked != exit_status::success)
        return locked;
    const exit_status::code named = check_backup_names();
    if (named != exit_status::success)
        return named;
    // A check failing here returns before the ScratchRemover exists, so nothing is removed.
    if (!check_operation_directory_ground())
        return exit_status::backup_failed;
    // From here on every way out that reports no snapshot file removes what
    // this run made in the operation directory, an exception's too.
    struct ScratchRemover {
        // Held by reference; the remover never leaves run_backup.
        TqModuleUniversal& module;
        ~ScratchRemover()
        {
            // Once the snapshot file has been reported, what the run made stays.
            if (module.snapshot_file_reported_)
                return;
            try {
                module.remove_backup_scratch();
            } catch (const std::exception&) {
                // Clean-up is best effort; the road's own result stands.
            }
        }
    } scratch{*this};
    // A folder that can't be made ends the run as a file-system error.
    std::string failed;
    // The error thrown here reaches run as a filesystem_error and ends the run with
    // unexpected_exception; the ScratchRemover runs during the unwinding.
    if (!tq_file_modes::make_folders(snapshot_directory_path(), made_mode::folder, failed) ||
        !tq_file_modes::make_folders(leveldb_directory_path(), made_mode::folder, failed))
        tq_file_errors::throw_filesystem_error("tq_file_modes::make_folders", failed, errno);
    checkpoint();

    const exit_status::code allowed = check_resource_to_back_up();
    if (allowed != exit_status::success)
        return allowed;
    checkpoint();
    // The reference snapshot is unpacked only when one is named.
    if (!options_.reference_snapshot.empty() && unpack_snapshot_file(options_.reference_snapshot) != snapshot_step::done) {
        TqLogStream(TqLogLvl::Error) << "Backup module: Unable to unpack reference snapshot file: "
                                     << quoted(options_.reference_snapshot) << "." << std::endl;
        return exit_status::unpack_failed;
    }
    checkpoint();
    // Only op_create_replica makes a replica; backup and backup list share the plain backup.
    return make_and_close_backup(options_.operation == op_create_replica);
}

// The operation directory and the archive name a backup's files are named by.
exit_status::code TqModuleUniversal::check_backup_names() const
{
    // Checked in this order, and both archive-name failures return no_archive_name.
    if (options_.tmp_operation_directory.empty()) {
        TqLogStream(TqLogLvl::Error) << "Backup module: you must define tmp_operation_directory directory."
                                     << std::endl;
        return exit_status::no_operation_directory;
    }
    if (options_.archive_name.empty()) {
        TqLogStream(TqLogLvl::Error) << "Backup module: you must define archive name." << std::endl;
        return exit_status::no_archive_name;
    }
    // The snapshot directory and file are named after the archive: the name
    // must stay one name inside the operation directory.
    if (!is_plain_archive_name()) {
        TqLogStream(TqLogLvl::Error) << "Backup module: the archive name is not a plain file name: "
                                     << quoted(options_.archive_name) << std::endl;
        return exit_status::no_archive_name;
    }
    return exit_status::success;
}

// The local restrictions allow the resource, and it exists.
exit_status::code TqModuleUniversal::check_resource_to_back_up()
{
    const int op = options_.operation;
    // Restrictions are checked only when local_restrictions is set; op_backup_list checks its
    // whole list and logs nothing here.
    if (options_.local_restrictions) {
        if (op == op_backup && !check_local_restrictions()) {
            TqLogStream(TqLogLvl::Error) << "Backup module: Unable to backup this resource " << quoted(options_.resource)
                                         << "." << " Local restriction." << std::endl;
            return exit_status::local_restriction;
        }
        if (op == op_backup_list && !options_.resource_list.check_local_restrictions(read_local_restrictions()))
            return exit_status::local_restriction;
        if (op == op_create_replica && !check_local_restrictions()) {
            TqLogStream(TqLogLvl::Error) << "Backup module: Unable to backup this resource " << quoted(options_.resource)
                                         << " due to the local restriction." << std::endl;
            return exit_status::local_restriction;
        }
    }

    // The resource must exist whether or not restrictions were checked.
    if (!resource_exists()) {
        TqLogStream(TqLogLvl::Error) << "Backup module: Unable to backup this resource " << quoted(options_.resource)
                                     << "." << " Resource doesn't exist." << std::endl;
        return exit_status::no_resource;
    }
    return exit_status::success;
}

// The module's own steps around the archiver, then the snapshot file.
unsigned int TqModuleUniversal::make_and_close_backup(bool replica)
{
    // A failed preparation ends the run before the archiver and before any release.
    if (!prepare_resource_before_backup(replica))
        return exit_status::backup_failed;
    checkpoint();
    const bool ok = make_backup();
    checkpoint();
    // The resource is released even after a failed backup, and a failed release fails the run even
    // when the backup succeeded.
    if (!release_resource_after_backup())
        return exit_status::backup_failed;
    checkpoint();
    // close_backup runs only after a successful backup.
    if (ok && !close_backup(replica))
        return exit_status::backup_failed;
    if (!ok)
        return exit_status::backup_failed;
    // Success, or the completeness status when the archiver reported a defect.
    return finished_status(completeness_not_guaranteed);
}

unsigned int TqModuleUniversal::run_restore()
{
    telvinor::module::resource_file_scoped_lock scoped;
    const exit_status::code locked = lock_and_load_config(options_.record_id, scoped);
    if (locked != exit_status::success)
        return locked;
    if (!check_operation_directory_ground())
        return exit_status::restore_failed;
    // A non-zero result means the restore directory could not be defined.
    if (define_restore_directory() != 0)
        return exit_status::restore_failed;
    checkpoint();
    // Two roads must not change one resource at once: once the module knows
    // what the restore changes, the restore takes the lock a backup of it takes.
    telvinor::module::resource_file_lock restored_lock;
    // Declared after restored_lock, so it unlocks before the lock object is destroyed at return.
    telvinor::module::resource_file_scoped_lock restored_scoped;
    const exit_status::code unpacked = unpack_task_snapshot_file(false, &restored_lock, &restored_scoped);
    if (unpacked != exit_status::success)
        return unpacked;
    checkpoint();
    // A failure before restoring sets last so that close_restore finishes the restore.
    if (!before_restore()) {
        last = true;
        close_restore();
        return exit_status::restore_failed;
    }
    checkpoint();
    const bool ok = make_restore(false);
    checkpoint();
    // after_restore runs even when make_restore failed.
    const bool after_ok = after_restore();
    if (!after_ok || !ok) {
        last = true;
        close_restore();
        return exit_status::restore_failed;
    }
    checkpoint();
    // last is a member read here; only when it is set do the last-file step and, unless
    // without_deployment_restore, the deployment run.
    if (last) {
        if (!after_restore_last_file()) {
            close_restore();
            return exit_status::restore_failed;
        }
        checkpoint();
        if (!without_deployment_restore && !deployment(false)) {
            close_restore();
            return exit_status::restore_failed;
        }
    }
    checkpoint();
    // Without deployment only the unpacked snapshot directory is removed; otherwise close_restore
    // ends the restore.
    if (without_deployment_restore)
        remove_reference_snapshot_directory();
    else
        close_restore();
    return finished_status(completeness_not_guaranteed);
}

unsigned int TqModuleUniversal::run_apply_replica()
{
    telvinor::module::resource_file_scoped_lock scoped;
    const exit_status::code locked = lock_and_load_config(options_.record_id, scoped);
    if (locked != exit_status::success)
        return locked;
    if (!check_operation_directory_ground())
        return exit_status::restore_failed;
    // It drops and recreates the database as a restore does: it takes the
    // restore's lock of it.
    telvinor::module::resource_file_lock restored_lock;
    telvinor::module::resource_file_scoped_lock restored_scoped;
    // Applying a replica always needs a snapshot file, hence required is true.
    const exit_status::code unpacked = unpack_task_snapshot_file(true, &restored_lock, &restored_scoped);
    if (unpacked != exit_status::success)
        return unpacked;
    checkpoint();
    // Every failure on this road removes the unpacked directory and returns restore_failed;
    // close_restore is never called here.
    if (!before_restore()) {
        remove_reference_snapshot_directory();
        return exit_status::restore_failed;
    }
    checkpoint();
    const bool ok = apply_replica();
    checkpoint();
    const bool after_ok = after_restore();
    if (!after_ok || !ok) {
        remove_reference_snapshot_directory();
        return exit_status::restore_failed;
    }
    checkpoint();
    if (!after_restore_last_file()) {
        remove_reference_snapshot_directory();
        return exit_status::restore_failed;
    }
    checkpoint();
    // deployment is told it serves a replica; a restore passes false.
    if (!deployment(true)) {
        remove_reference_snapshot_directory();
        return exit_status::restore_failed;
    }
    remove_reference_snapshot_directory();
    return finished_status(completeness_not_guaranteed);
}

unsigned int TqModuleUniversal::run_delete()
{
    if (!load_config_or_log())
        return exit_status::config_not_loaded;
    // An empty JSON is a wrong option, caught before the snapshot is touched.
    if (options_.delete_json.empty()) {
        TqLogStream(TqLogLvl::Error) << "Empty json content" << std::endl;
        return exit_status::wrong_options;
    }
    std::vector<std::pair<int, std::string>> list;
    if (!parse_json_of_client_defined_storage(options_.delete_json, list)) {
        TqLogStream(TqLogLvl::Error) << kRunSig << ": can't parse json" << std::endl;
        return exit_status::storage_failed;
    }
    checkpoint();
    // No restore lock is taken for deletion.
    const exit_status::code unpacked = unpack_task_snapshot_file(false);
    if (unpacked != exit_status::success)
        return unpacked;
    checkpoint();
    const bool deleted = delete_from_client_defined_storage(list);
    // The unpacked directory is removed whether or not deletion succeeded.
    remove_reference_snapshot_directory();
    return deleted ? exit_status::success : exit_status::storage_failed;
}

unsigned int TqModuleUniversal::run_verify()
{
    if (!load_config_or_log())
        return exit_status::config_not_loaded;
    const exit_status::code unpacked = unpack_task_snapshot_file(false);
    if (unpacked != exit_status::success)
        return unpacked;
    checkpoint();
    const bool verified = verify_in_client_defined_storage();
    remove_reference_snapshot_directory();
    return verified ? exit_status::success : exit_status::storage_failed;
}

std::vector<std::string> TqModuleUniversal::read_local_restrictions() const
{
    constexpr const char* kSig =
        "std::vector<std::__cxx11::basic_string<char> > TqModuleUniversal::read_local_restrictions() const";
    std::vector<std::string> lines;
    const std::string& path = options_.restriction_list_path;
    boost::system::error_code ec;
    // No path, or a file that is missing or can't be checked, means no restrictions.
    if (path.empty() || !fs::exists(path, ec))
        return lines;
    std::ifstream in(path);
    if (!in.is_open()) {
        TqLogStream(TqLogLvl::Error) << kSig << ": unable to open " << path << std::endl;
        return lines;
    }
    std::string line;
    // Every line is kept, empty ones included; getline drops the '\n' but keeps the '\r' of a CRLF
    // line, which then no longer matches.
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

bool TqModuleUniversal::check_local_restrictions() const
{
    for (const auto& line : read_local_restrictions()) {
        // Exact string match only: a listed resource is forbidden, and "/data" does not block
        // "/data/".
        if (line == options_.resource)
            return false;
    }
    return true;
}

bool TqModuleUniversal::run_script(const std::string& script, const std::string& args)
{
    std::string path = script;
    // A script outside the scripts directory, or given without a directory, is replaced by the
    // file of the same name there: "/tmp/x.sh" becomes kScriptsDirectory followed by "/x.sh".
    if (fs::path(path).parent_path().string() != kScriptsDirectory) {
        TqLogStream(TqLogLvl::Warning) << "Change script path to: " << kScriptsDirectory << std::endl;
        path = std::string(kScriptsDirectory) + "/" + fs::path(script).filename().string();
    }
    boost::system::error_code ec;
    if (!fs::exists(path, ec)) {
        TqLogStream(TqLogLvl::Error) << "Script doesn't exist: " << quoted(path) << std::endl;
        return false;
    }
    if (!fs::is_regular_file(path, ec)) {
        TqLogStream(TqLogLvl::Error) << quoted(path) << " is not a regular file" << std::endl;
        return false;
    }
    TqLogStream(TqLogLvl::Info) << "Run script. Script name: " << path << " " << args << std::endl;
    std::string command;
    try {
        // quote_for_shell throws for a path it can't quote, which ends the call with false.
        command = telvinor::quote_for_shell(path) + " " + args;
    } catch (const telvinor::unsafe_shell_value&) {
        TqLogStream(TqLogLvl::Error) << "Script path can't be used in a command line: " << quoted(path) << std::endl;
        return false;
    }
    std::string output;
    const int status = tq_utils_common::execute_command(command, output);
    TqLogStream(TqLogLvl::Info) << output << std::endl;
    TqLogStream(TqLogLvl::Info) << "Script returned code: " << status << std::endl;
    // The output is logged before the status is checked, so a failing script's output is kept.
    if (status != 0) {
        TqLogStream(TqLogLvl::Warning) << "Script returns code is not NULL" << std::endl;
        return false;
    }
    return true;
}

int split_full_version(const std::string& full, std::string& version, std::string& third, std::string& fourth)
{
    try {
        std::vector<std::string> pieces = tq_strings::split(full, ".");
        // resize(4) pads missing pieces with empty strings and drops extra ones: "1.2" gives
        // version "1.2" with empty third and fourth, and "1.2.3.4.5" gives fourth "4".
        pieces.resize(4);
        version = pieces[0] + "." + pieces[1];
        third = pieces[2];
        fourth = pieces[3];
        return 0;
    } catch (const std::exception&) {
        // 1 only when an exception was thrown; a malformed version still returns 0.
        return 1;
    }
}
