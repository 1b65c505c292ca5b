// Restore road: the archiver unpacks the master directory and the segment
// copies into the date directory of the backup, the copies go back to their
// segment hosts with rsync, the database is dropped or created as the backup
// requires, and gprestore puts it back.

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "foundation/tq_file_errors.h"
#include "foundation/tq_logger.h"
#include "foundation/tq_paths.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_strings.h"
#include "foundation/tq_utils_common.h"
#include "greenplum/tq_greenplum_shell.h"
#include "greenplum/tq_module_greenplum.h"

namespace fs = boost::filesystem;
using telvinor::shown_text;
using tq_greenplum_shell::shown_bare;
using tq_greenplum_shell::shown_path;

namespace {

// gprestore --resize-cluster came with gpbackup 1.26.
constexpr std::int32_t kResizeMajor = 1;
constexpr std::int32_t kResizeMinor = 26;

bool is_recorded_segment(const backup_metadata& record, const std::string& host, const std::string& segment)
{
    for (const auto& recorded : record.segments) {
        if (recorded.host != host)
            continue;
        if (std::find(recorded.segment_names.begin(), recorded.segment_names.end(), segment) !=
            recorded.segment_names.end())
            return true;
    }
    return false;
}

std::string master_file_of(const backup_metadata& record, const std::string& kind)
{
    return tq_paths::collapse_slashes(record.master_backup_dir) + "/" + gpbackup_file_name(record.timestamp, kind);
}

std::vector<std::string> master_files_of(const backup_metadata& record)
{
    return {master_file_of(record, "config.yaml"), master_file_of(record, "toc.yaml")};
}

// A path of the record as the taken-back backup directory's acts name it.
std::string inside_backup_dir(const backup_metadata& record, const std::string& path)
{
    return tq_paths::name_below(path, record.backup_dir);
}

} // namespace

// The restore directory comes from the backup's record, which before_restore
// reads once the snapshot file is unpacked.
int TqModuleGreenPlum::define_restore_directory()
{
    return 0;
}

bool TqModuleGreenPlum::before_restore()
{
    constexpr const char* kSig = "virtual bool TqModuleGreenPlum::before_restore()";
    TqLogStream(TqLogLvl::Info) << "Got a task to restore an archive (record_id): " << options_.record_id
                                << std::endl;
    try {
        if (!read_reference_record(kSig))
            return false;
        if (!check_backup_dir_ground(kSig, reference_metadata.backup_dir))
            return false;
        // Refused before anything is made on the master host.
        if (gp_conf.resize_cluster) {
            const gpbackup_version& v = reference_metadata.gpbackup_ver;
            if (v.major < kResizeMajor || (v.major == kResizeMajor && v.minor < kResizeMinor)) {
                TqLogStream(TqLogLvl::Error) << kSig << ": flag 'resize_cluster' is set, "
                                             << "but current version of utility 'gpbackup' is '" << v.major << "."
                                             << v.minor << "." << v.patch << "' which does not support this feature"
                                             << std::endl;
                return false;
            }
        }
        // It is taken back, unpacked into, pushed from and at last removed
        // on every host of the record: one that is not a backup's is left
        // alone.
        if (!backup_dir_->check_layout(kSig, reference_metadata.segments))
            return false;
        // A folder left by an earlier run may still be gpadmin's. It stays
        // root's while the archiver unpacks into it; after_restore takes back
        // what was unpacked, and hands it over only while rsync reads the
        // segment copies, or for good when there is no deployment.
        taken_back_dir* taken = backup_dir_->take_back(kSig);
        if (taken == nullptr)
            return false;
        const std::string master_dir = inside_backup_dir(reference_metadata, reference_metadata.master_backup_dir);
        // The archiver unpacks there; from now on it is this run's to remove,
        // also when the next steps fail or the run is terminated.
        backup_dir_->name_restore_directory(reference_metadata.master_backup_dir);
        const std::string& restore_dir = backup_dir_->restore_directory();
        std::string error;
        std::string made;
        const bool ready = taken->holds(master_dir)
                               ? taken->remove(master_dir, error)
                               : taken->make_folders(inside_backup_dir(reference_metadata, restore_dir), made, error);
        backup_dir_->note_restore_made("localhost", made);
        if (!ready) {
            TqLogStream(TqLogLvl::Error) << kSig << ": filesystem_error:" << error << std::endl;
            return false;
        }
        return true;
    } catch (const fs::filesystem_error& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": filesystem_error:" << e.what() << std::endl;
        return false;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": exception:" << e.what() << std::endl;
        return false;
    }
}

bool TqModuleGreenPlum::after_restore()
{
    constexpr const char* kSig = "virtual bool TqModuleGreenPlum::after_restore()";
    settle_drop_db_flag();
    // What the archiver unpacked, before anyone acts on it.
    const taken_back_dir* unpacked = backup_dir_->take_back(kSig);
    if (unpacked == nullptr)
        return false;
    std::vector<std::string> copies;
    if (!reference_metadata.metadata_only && !list_segment_copies(kSig, *unpacked, copies))
        return false;
    if (!copies.empty()) {
        // rsync reads the copies as gpadmin.
        if (!backup_dir_->hand_over(kSig) || !push_segment_copies(kSig, copies))
            return false;
        // What gpadmin could change during the pushes.
        if (backup_dir_->take_back(kSig) == nullptr)
            return false;
    }
    return hand_over_unpacked_backup(kSig);
}

// Only the copies the backup recorded go anywhere: the names become ssh
// hosts and remote paths. Refused before gpadmin gets the folder.
bool TqModuleGreenPlum::list_segment_copies(const char* sig, const taken_back_dir& unpacked,
                                            std::vector<std::string>& copies)
{
    const std::string& restore_dir = backup_dir_->restore_directory();
    std::vector<std::string> names;
    std::string error;
    if (!unpacked.entries_named(inside_backup_dir(reference_metadata, restore_dir), kSegmentKeySeparator, names,
                                error)) {
        TqLogStream(TqLogLvl::Error) << sig << ": filesystem_error: " << error << std::endl;
        return false;
    }
    for (const auto& name : names) {
        std::string host;
        std::string segment;
        get_segment_and_host_name(name, host, segment);
        const std::string entry = restore_dir + "/" + name;
        // Read back whole: each copy is one pair of the record, pushed once.
        if (name != host + kSegmentKeySeparator + segment || !is_recorded_segment(reference_metadata, host, segment)) {
            TqLogStream(TqLogLvl::Error) << sig << ": the segment copy " << shown_path(entry)
                                         << " is not recorded in the backup" << std::endl;
            clean_after_restore();
            return false;
        }
        copies.push_back(entry);
    }
    return true;
}

bool TqModuleGreenPlum::push_segment_copies(const char* sig, const std::vector<std::string>& copies)
{
    for (const auto& entry : copies) {
        if (!push_segment_copy(sig, entry)) {
            clean_after_restore();
            return false;
        }
    }
    clean_after_restore();
    return true;
}

// A restore that ends here leaves the master's directory for a later
// gprestore, which reads and writes there as gpadmin; a deployment hands it
// over itself.
bool TqModuleGreenPlum::hand_over_unpacked_backup(const char* sig)
{
    if (!without_deployment_restore)
        return true;
    return backup_dir_->hand_over(sig);
}

void TqModuleGreenPlum::settle_drop_db_flag()
{
    if (!gp_conf.drop_db)
        return;
    if (without_deployment_restore) {
        TqLogStream(TqLogLvl::Warning) << "The backup unpacking without deployment has been chosen, the flag '"
                                       << "drop_db" << "' wont be taken into account" << std::endl;
    } else if (reference_metadata.data_only) {
        TqLogStream(TqLogLvl::Warning) << "The flag '" << "drop_db"
                                       << "' is set. At the same time backup was done with option '"
                                       << "data_only"
                                       << "'. It means that DB with original metadata should exist before the "
                                          "restore"
                                       << std::endl;
        TqLogStream(TqLogLvl::Warning) << "The '" << "drop_db" << "' flag will be turned off" << std::endl;
        gp_conf.drop_db = false;
    }
}

bool TqModuleGreenPlum::push_segment_copy(const char* sig, const std::string& entry)
{
    std::string host;
    std::string segment;
    get_segment_and_host_name(fs::path(entry).filename().string(), host, segment);
    const std::string& ts = reference_metadata.timestamp;
    const std::string parent = reference_metadata.backup_dir + "/" + segment + "/backups/" + ts.substr(0, 8);
    std::string made;
    if (!prepare_segment_target(sig, host, parent, parent + "/" + ts, made))
        return false;
    backup_dir_->note_restore_made(host, made);
    std::string command;
    try {
        command = tq_greenplum_shell::runuser_double_quoted(
            "/usr/bin/rsync -az " + telvinor::quote_operand_for_shell(entry + "/" + ts) + " " +
            telvinor::quote_operand_for_shell(host + ":" + parent + "/"));
    } catch (const telvinor::unsafe_shell_value& e) {
        tq_greenplum_shell::log_unsafe_value(sig, e);
        return false;
    }
    std::string output;
    if (tq_utils_common::execute_command(command, output) != 0) {
        TqLogStream(TqLogLvl::Error) << sig << ": unable to copy backup directory " << shown_path(entry)
                                     << " to segment host: " << host << std::endl;
        tq_greenplum_shell::log_command_lines(command, output);
        return false;
    }
    return true;
}

bool TqModuleGreenPlum::prepare_segment_target(const char* sig, const std::string& host, const std::string& parent,
                                               const std::string& target, std::string& made)
{
    made = target;
    if (does_remote_dir_exist(host, target)) {
        if (remove_remote_dir(host, target) != 0) {
            TqLogStream(TqLogLvl::Error) << sig << ": unable to remove directory " << shown_path(target)
                                         << " on segment host: " << host << std::endl;
            return false;
        }
    } else if (!does_remote_dir_exist(host, parent)) {
        if (make_remote_dir(host, parent, made) != 0) {
            TqLogStream(TqLogLvl::Error) << sig << ": unable to create directory " << shown_path(parent)
                                         << " on segment host: " << host << std::endl;
            return false;
        }
        // Someone else made it in between: what the push fills is the run's.
        if (made.empty())
            made = target;
    }
    return true;
}

bool TqModuleGreenPlum::after_restore_last_file()
{
    return true;
}

bool TqModuleGreenPlum::deployment(const bool&)
{
    constexpr const char* kSig = "virtual bool TqModuleGreenPlum::deployment(const bool&)";
    const std::string& dbname = reference_metadata.dbname;
    auto fail = [this]() {
        clean_after_deployment();
        return false;
    };
    if (!check_cluster_for_deployment(kSig))
        return fail();
    // Root reads the backup's files here.
    const taken_back_dir* taken = backup_dir_->take_back(kSig);
    if (taken == nullptr)
        return fail();
    if (!check_unpacked_backup(kSig, *taken))
        return fail();
    bool exists = false;
    if (!drop_existing_database(kSig, exists))
        return fail();
    if (!check_data_only_target(kSig, exists))
        return fail();
    const bool create =
        (reference_metadata.filtering || reference_metadata.without_globals || reference_metadata.metadata_only) &&
        !exists;
    if (create && create_database(dbname) != 0) {
        TqLogStream(TqLogLvl::Error) << kSig << ": unable to create database: " << dbname << std::endl;
        return fail();
    }
    // gprestore reads the backup and writes its report there as gpadmin.
    if (!backup_dir_->hand_over(kSig))
        return fail();
    if (!run_gprestore(kSig, !create && !exists))
        return fail();
    clean_after_deployment();
    return true;
}

bool TqModuleGreenPlum::check_cluster_for_deployment(const char* sig)
{
    if (get_master_db_name() != 0) {
        TqLogStream(TqLogLvl::Error) << sig << ": can't get template database name on master host" << std::endl;
        return false;
    }
    if (get_db_list() != 0) {
        TqLogStream(TqLogLvl::Error) << sig << ": unable to get list of Greenplum databases" << std::endl;
        return false;
    }
    if (!check_filtering_settings()) {
        TqLogStream(TqLogLvl::Error) << sig << ": filtering settings check failed" << std::endl;
        return false;
    }
    return true;
}

bool TqModuleGreenPlum::check_unpacked_backup(const char* sig, const taken_back_dir& taken)
{
    // Without them gprestore cannot run: find out before anything is dropped.
    for (const auto& file : master_files_of(reference_metadata)) {
        if (!taken.is_file(inside_backup_dir(reference_metadata, file))) {
            TqLogStream(TqLogLvl::Error) << sig << ": the unpacked backup lacks a file that 'gprestore' needs: "
                                         << shown_bare(file) << std::endl;
            return false;
        }
    }
    // The database dropped is the record's: it must be the one the backup holds.
    if (!check_backup_database(sig, taken))
        return false;
    // gprestore refuses a name the backup does not hold only after drop_db
    // has dropped the database: look them up in its table of contents first.
    if (gp_conf.include_schema_file.empty() && gp_conf.include_table_file.empty())
        return true;
    const std::string toc_path = master_file_of(reference_metadata, "toc.yaml");
    taken_back_file toc_file;
    std::string error;
    tq_greenplum_parse::toc_objects toc;
    if (!taken.read(inside_backup_dir(reference_metadata, toc_path), snapshot_file_limits().member_bytes, toc_file, error) ||
        !tq_greenplum_parse::toc_objects_of(toc_file, toc) || toc_file.cut_short()) {
        TqLogStream(TqLogLvl::Error) << sig << ": can't read the table of contents of the backup: "
                                     << shown_bare(toc_path) << std::endl;
        return false;
    }
    for (const auto& filter : gp_conf.filter_files()) {
        const bool include = std::string(filter.first).rfind("include", 0) == 0;
        if (include && !filter.second->empty() &&
            !check_filtering_file_in_backup(sig, filter.first, *filter.second, toc))
            return false;
    }
    return true;
}

bool TqModuleGreenPlum::check_backup_database(const char* sig, const taken_back_dir& taken)
{
    const std::string config_path = master_file_of(reference_metadata, "config.yaml");
    taken_back_file config;
    std::string error;
    std::string held;
    if (!taken.read(inside_backup_dir(reference_metadata, config_path), snapshot_file_limits().member_bytes, config, error) ||
        !tq_greenplum_parse::config_database_name_of(config, held) || config.cut_short()) {
        TqLogStream(TqLogLvl::Error) << sig << ": can't read the database name of the backup: "
                                     << shown_bare(config_path) << std::endl;
        return false;
    }
    if (held == reference_metadata.dbname)
        return true;
    TqLogStream(TqLogLvl::Error) << sig << ": the backup holds the database " << telvinor::shown_value(held, '\'')
                                 << ", but its record names the database "
                                 << telvinor::shown_value(reference_metadata.dbname, '\'') << std::endl;
    return false;
}

bool TqModuleGreenPlum::drop_existing_database(const char* sig, bool& exists)
{
    const std::string& dbname = reference_metadata.dbname;
    exists = std::find(db_list.begin(), db_list.end(), dbname) != db_list.end();
    if (!exists)
        return true;
    for (const auto& filter : gp_conf.filter_files()) {
        if (!filter.second->empty() && !check_filtering_file_content(filter.first, *filter.second))
            return false;
    }
    if (gp_conf.drop_db) {
        TqLogStream(TqLogLvl::Info) << "Dropping existing database '" << dbname << "' before to restore it from backup"
                                    << std::endl;
        if (drop_database(dbname) != 0) {
            TqLogStream(TqLogLvl::Error) << sig << ": unable to drop database: " << dbname << std::endl;
            return false;
        }
        exists = false;
    }
    return true;
}

bool TqModuleGreenPlum::check_data_only_target(const char* sig, bool exists)
{
    if (!reference_metadata.data_only)
        return true;
    if (exists) {
        TqLogStream(TqLogLvl::Warning) << "The backup was done with option '" << "data_only"
                                       << "'. It is assumed that the target DB is removed and recreated "
                                       << "with its metadata before restore from this backup, "
                                       << "otherwise data may be duplicated" << std::endl;
        return true;
    }
    TqLogStream(TqLogLvl::Error) << sig << ": a backup was created using option 'data_only'. "
                                 << "it means, that original database must exist at restore time." << std::endl;
    TqLogStream(TqLogLvl::Error) << sig << ": original database '" << reference_metadata.dbname << "' does not exist"
                                 << std::endl;
    return false;
}

bool TqModuleGreenPlum::run_gprestore(const char* sig, bool create_db)
{
    std::string command;
    try {
        std::string inner = "gprestore";
        inner += " --backup-dir " + telvinor::quote_operand_for_shell(reference_metadata.backup_dir);
        inner += " --timestamp " + telvinor::quote_operand_for_shell(reference_metadata.timestamp);
        if (!gp_conf.exclude_schema_file.empty())
            inner += " --exclude-schema-file " + telvinor::quote_operand_for_shell(gp_conf.exclude_schema_file);
        if (!gp_conf.exclude_table_file.empty())
            inner += " --exclude-table-file " + telvinor::quote_operand_for_shell(gp_conf.exclude_table_file);
        if (!gp_conf.include_schema_file.empty())
            inner += " --include-schema-file " + telvinor::quote_operand_for_shell(gp_conf.include_schema_file);
        if (!gp_conf.include_table_file.empty())
            inner += " --include-table-file " + telvinor::quote_operand_for_shell(gp_conf.include_table_file);
        if (gp_conf.jobs != 1)
            inner += " --jobs " + std::to_string(gp_conf.jobs);
        if (gp_conf.resize_cluster)
            inner += " --resize-cluster";
        if (create_db)
            inner += " --create-db";
        command = tq_greenplum_shell::runuser_single_quoted(inner);
    } catch (const telvinor::unsafe_shell_value& e) {
        tq_greenplum_shell::log_unsafe_value(sig, e);
        return false;
    }
    TqLogStream(TqLogLvl::Info) << "Invoke 'gprestore' utility ..." << std::endl;
    TqLogStream(TqLogLvl::Debug) << "'gprestore' command: " << command << std::endl;
    std::string output;
    if (tq_utils_common::execute_command(command, output) != 0) {
        TqLogStream(TqLogLvl::Error) << sig << ": can't restore database: " << reference_metadata.dbname << std::endl;
        tq_greenplum_shell::log_command_lines(command, output);
        return false;
    }
    TqLogStream(TqLogLvl::Info) << "Gprestore utility execution completed successfully" << std::endl;
    return true;
}

void TqModuleGreenPlum::get_segment_and_host_name(const std::string& name, std::string& host, std::string& segment)
{
    const std::vector<std::string> pieces = tq_strings::split_ignoring_case(name, kSegmentKeySeparator);
    if (pieces.size() > 0)
        host = pieces[0];
    if (pieces.size() > 1)
        segment = pieces[1];
}

void TqModuleGreenPlum::clean_after_restore()
{
    constexpr const char* kSig = "void TqModuleGreenPlum::clean_after_restore()";
    if (reference_metadata.metadata_only)
        return;
    backup_dir_->remove_segment_copies(kSig);
}

void TqModuleGreenPlum::clean_after_deployment()
{
    constexpr const char* kSig = "void TqModuleGreenPlum::clean_after_deployment()";
    if (!backup_dir_)
        return;
    try {
        const backup_directory::removal_words words{"Removing obsolete archive directory ",
                                                    "Removing obsolete archive directory on segment host: "};
        // A host that keeps it is warned about; the restore's result stands.
        std::string failure;
        if (!backup_dir_->remove_everywhere(kSig, words, TqLogLvl::Warning, reference_metadata.segments, failure) &&
            !failure.empty()) {
            TqLogStream(TqLogLvl::Warning) << kSig << ":filesystem_error: " << failure << std::endl;
            return;
        }
        // The restore directory and all the run made went with it.
        backup_dir_->forget_made();
    } catch (const fs::filesystem_error& e) {
        TqLogStream(TqLogLvl::Warning) << kSig << ":filesystem_error: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Warning) << kSig << ": exception: " << e.what() << std::endl;
    }
}

// A termination during a restore removes what this run unpacked: the
// snapshot file's directory, and the restore directory once it is known.
// Never the client daemon's -d directory itself. The run of the last file
// also removes the backup directory on the master and the segment hosts, as
// a failed deployment does: the copies after_restore put on the segment
// hosts would otherwise stay there. The framework's handler says and does
// what close_restore does first, in its order.
void TqModuleGreenPlum::handle_shutdown_signal()
{
    constexpr const char* kSig = "virtual void TqModuleGreenPlum::handle_shutdown_signal()";
    TqModuleUniversal::handle_shutdown_signal();
    if (options_.operation != op_restore || restore_directory().empty())
        return;
    if (last && !without_deployment_restore)
        clean_after_deployment();
    else
        remove_restore_leftovers(kSig);
}

// The archiver unpacks into the backup directory's date directory, once
// before_restore has named it.
std::string TqModuleGreenPlum::restore_directory() const
{
    return backup_dir_ ? backup_dir_->restore_directory() : std::string();
}

// A run that failed also removes the folders it made on the master and the
// segment hosts; what earlier runs of the chain left there stays.
void TqModuleGreenPlum::close_restore()
{
    constexpr const char* kSig = "virtual void TqModuleGreenPlum::close_restore()";
    TqModuleUniversal::close_restore();
    if (options_.operation == op_restore && last)
        remove_restore_leftovers(kSig);
}

// The restore directory goes through the take-back, never by name.
void TqModuleGreenPlum::remove_temporary_operation_directory()
{
    constexpr const char* kSig = "virtual void TqModuleGreenPlum::remove_temporary_operation_directory()";
    const std::string restore_dir = restore_directory();
    TqLogStream(TqLogLvl::Info) << "Remove temporary operation directory: " << shown_bare(restore_dir) << std::endl;
    std::string error;
    // Worded as the framework's catch of a file-system error prints it.
    if (!backup_dir_->remove_restore_directory(kSig, error))
        tq_file_errors::throw_filesystem_error(error, restore_dir, EIO);
}

void TqModuleGreenPlum::remove_restore_leftovers(const char* sig)
{
    if (backup_dir_)
        backup_dir_->remove_restore_leftovers(sig);
}
