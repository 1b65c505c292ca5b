// Backup road: gpbackup on the master, the segment hosts' backup directories
// collected with rsync, the chain record and the archiver's file list.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "foundation/tq_logger.h"
#include "foundation/tq_paths.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_utils_common.h"
#include "greenplum/tq_greenplum_parsers.h"
#include "greenplum/tq_greenplum_shell.h"
#include "greenplum/tq_module_greenplum.h"

namespace fs = boost::filesystem;

namespace {

constexpr const char* kListFileSuffix = "tqfd.list";

// The two gpbackup metadata files of the backup with this timestamp, toc first, then config. They
// serve three purposes: checking that the reference's files exist, copying them into B, and
// copying the new backup's files into the snapshot.
std::vector<std::string> yaml_file_names(const std::string& timestamp)
{
    return {gpbackup_file_name(timestamp, "toc.yaml"), gpbackup_file_name(timestamp, "config.yaml")};
}

} // namespace

// Sets the article-and-type phrase that announce_backup prints, for example "an incremental" in
// "Got a task to make an incremental backup".
void TqModuleGreenPlum::backup_type_to_string()
{
    switch (options_.backup_type) {
    case backup_full:
        backup_type_text = "a full";
        break;
    case backup_incremental:
        backup_type_text = "an incremental";
        break;
    case backup_differential:
        backup_type_text = "a differential";
        break;
    // Any other backup type leaves backup_type_text as it was.
    default:
        break;
    }
}

// Runs gpbackup as gpadmin and parses its version into current_metadata.gpbackup_ver. It returns 0
// on success and 1 on every failure, and each failure is logged under its own signature.
int TqModuleGreenPlum::get_gpbackup_version()
{
    constexpr const char* kSig = "int TqModuleGreenPlum::get_gpbackup_version()";
    const std::string command = "runuser -l gpadmin -c 'gpbackup --version'";
    std::string output;
    if (tq_utils_common::execute_command(command, output) != 0) {
        tq_greenplum_shell::log_command_failure(kSig, command, output);
        return 1;
    }
    std::string text;
    // On not_a_number the parser hands back the unreadable text, which the message shows.
    switch (tq_greenplum_parse::gpbackup_version_of(output, current_metadata.gpbackup_ver, text)) {
    case tq_greenplum_parse::version_result::ok:
        return 0;
    case tq_greenplum_parse::version_result::empty:
        TqLogStream(TqLogLvl::Error) << kSig << ": got empty version of 'gpbackup' utility, command was: " << command
                                     << std::endl;
        return 1;
    case tq_greenplum_parse::version_result::not_a_number:
        TqLogStream(TqLogLvl::Error) << kSig << ": can't read version of 'gpbackup' utility: "
                                     << tq_greenplum_shell::shown_path(text) << ", command was: " << command
                                     << std::endl;
        return 1;
    }
    // Reached only when the parser returns a value outside the three cases handled above.
    return 1;
}

// gpstate runs on its own so that its exit status counts; its output is
// filtered here as "grep Hostname | awk '{print $5}' | sort | uniq" would.
int TqModuleGreenPlum::get_segment_hosts()
{
    constexpr const char* kSig = "int TqModuleGreenPlum::get_segment_hosts()";
    const std::string command = "runuser -l gpadmin -c 'gpstate -s'";
    std::string output;
    if (tq_utils_common::execute_command(command, output) != 0) {
        tq_greenplum_shell::log_command_failure(kSig, command, output);
        return 1;
    }
    // One entry per distinct host name, taken from the Hostname lines of the gpstate output.
    const std::vector<std::string> hosts = tq_greenplum_parse::segment_hosts_of(output);
    if (hosts.empty()) {
        TqLogStream(TqLogLvl::Error) << kSig << ": got empty list of Greenplum segment hosts" << std::endl;
        tq_greenplum_shell::log_command_lines(command, output);
        return 1;
    }
    // gpadmin's tool names them: held to what a record may hold before
    // ssh and rsync are pointed at them.
    for (const auto& host : hosts) {
        // Every name is checked before any is stored, so a refused name stops the run with none of
        // this call's hosts added to the record.
        std::string reason;
        if (!check_segment_host_name(host, reason)) {
            TqLogStream(TqLogLvl::Error) << kSig << ": 'gpstate' names an unusable segment host: " << reason
                                         << std::endl;
            return 1;
        }
    }
    // One gp_segment per host is appended. Its segment names are filled in later by
    // get_segment_names, after gpbackup has made the segment folders.
    for (const auto& host : hosts) {
        gp_segment segment;
        segment.host = host;
        current_metadata.segments.push_back(segment);
    }
    return 0;
}

// gpssh runs on its own so that an unreachable host fails the backup; the
// listing is filtered here as "grep gpadmin | awk '{print $10}'" would.
int TqModuleGreenPlum::get_segment_names()
{
    // Runs once per segment host in the record. Any failure of the gpssh listing ends the loop
    // with 1, leaving earlier hosts' names already appended.
    constexpr const char* kSig = "int TqModuleGreenPlum::get_segment_names()";
    for (auto& segment : current_metadata.segments) {
        std::string command;
        std::string output;
        if (tq_greenplum_shell::run_command(
                kSig,
                [&] {
                    // The listing is quoted once as the ls operand and again as the single -e
                    // argument of gpssh. The whole line then goes through runuser as gpadmin.
                    const std::string listing =
                        "ls -la " + telvinor::quote_operand_for_shell(current_metadata.backup_dir);
                    command = tq_greenplum_shell::runuser_double_quoted(
                        "gpssh -h " + telvinor::quote_operand_for_shell(segment.host) + " -e " +
                        telvinor::quote_for_shell(listing));
                    return command;
                },
                output) != 0)
            return 1;
        // These are the gpadmin-owned entries of the listing, which gpbackup named after the
        // segments.
        for (const auto& name : tq_greenplum_parse::segment_names_of(output))
            segment.segment_names.push_back(name);
        // An empty list is only a warning. Such a host then contributes no segment copy in
        // fetch_segment_backups and no entry to the archiver's list.
        if (segment.segment_names.empty()) {
            TqLogStream(TqLogLvl::Warning) << kSig << ": got empty list of segments for the host: " << segment.host
                                           << std::endl;
            TqLogStream(TqLogLvl::Warning) << "Command was: " << telvinor::shown_command(command) << std::endl;
        }
    }
    return 0;
}

int TqModuleGreenPlum::get_backup_metadata(std::string& output)
{
    constexpr const char* kSig = "int TqModuleGreenPlum::get_backup_metadata(std::__cxx11::string&)";
    std::string master_dir;
    std::string timestamp;
    // A missing "Metadata will be written to" line leaves both empty: the
    // checks below report it as they report an empty path.
    static_cast<void>(tq_greenplum_parse::backup_metadata_of(output, master_dir, timestamp));
    // Both fields are stored before they are checked, so an empty value reaches the record as well
    // as the log.
    current_metadata.master_backup_dir = master_dir;
    current_metadata.timestamp = timestamp;
    if (master_dir.empty()) {
        TqLogStream(TqLogLvl::Error) << kSig << ": got empty backup directory path for master host" << std::endl;
        return 1;
    }
    if (timestamp.empty()) {
        TqLogStream(TqLogLvl::Error) << kSig << ": got empty backup timestamp" << std::endl;
        return 1;
    }
    return 0;
}

namespace {

// The gpbackup command line; an incremental one starts from `reference`.
// False when a filter file fails its check.
[[nodiscard]] bool build_gpbackup_command(const char* sig, const TqModuleGreenPlum& module,
                                          const TqModuleOptions& options, const greenplum_conf& conf,
                                          bool incremental, const backup_metadata& reference,
                                          const std::string& backup_dir, std::string& command)
{
    // Options are added in a fixed order; each one depends only on the configuration. A
    // compression level of 0 gives --no-compression. Any other level is passed on, and zstd is
    // named only when it is the configured type. For example, level 3 with zstd and 4 jobs gives
    // "gpbackup --dbname <db> --backup-dir <B> --compression-level 3 --compression-type zstd
    // --jobs 4".
    std::string inner = "gpbackup";
    inner += " --dbname " + telvinor::quote_operand_for_shell(options.resource);
    inner += " --backup-dir " + telvinor::quote_operand_for_shell(backup_dir);
    if (conf.compression_level == 0) {
        inner += " --no-compression";
    } else {
        inner += " --compression-level " + std::to_string(conf.compression_level);
        if (conf.compression_type == "zstd")
            inner += " --compression-type zstd";
    }
    if (!conf.exclude_schema_file.empty()) {
        // Each filter file passes check_filtering_file_content before its option is added. The
        // first one that fails ends the build with false.
        if (!module.check_filtering_file_content("exclude_schema_file", conf.exclude_schema_file))
            return false;
        inner += " --exclude-schema-file " + telvinor::quote_for_shell(conf.exclude_schema_file);
    }
    if (!conf.exclude_table_file.empty()) {
        if (!module.check_filtering_file_content("exclude_table_file", conf.exclude_table_file))
            return false;
        // Excluding tables together with leaf_partition_data is refused, but only after the
        // exclude file's content has passed its check.
        if (conf.leaf_partition_data) {
            TqLogStream(TqLogLvl::Error) << sig
                                         << ": can't exclude tables with 'exclude_table_file' option because "
                                            "'leaf_partition_data' option enabled."
                                         << std::endl;
            return false;
        }
        inner += " --exclude-table-file " + telvinor::quote_for_shell(conf.exclude_table_file);
    }
    if (!conf.include_schema_file.empty()) {
        if (!module.check_filtering_file_content("include_schema_file", conf.include_schema_file))
            return false;
        inner += " --include-schema-file " + telvinor::quote_for_shell(conf.include_schema_file);
    }
    if (!conf.include_table_file.empty()) {
        if (!module.check_filtering_file_content("include_table_file", conf.include_table_file))
            return false;
        inner += " --include-table-file " + telvinor::quote_for_shell(conf.include_table_file);
    }
    if (conf.without_globals)
        inner += " --without-globals";
    // One job is left to gpbackup's default, so --jobs appears only for other counts.
    if (conf.jobs != 1)
        inner += " --jobs " + std::to_string(conf.jobs);
    if (conf.data_only)
        inner += " --data-only";
    if (conf.metadata_only)
        inner += " --metadata-only";
    // The incremental backup starts from the reference record's timestamp. That is the backup
    // whose yaml files copy_reference_yaml_files placed in B.
    if (incremental)
        inner += " --incremental --from-timestamp " + telvinor::quote_operand_for_shell(reference.timestamp);
    if (conf.leaf_partition_data)
        inner += " --leaf-partition-data";
    // The whole gpbackup line runs as gpadmin through runuser; the caller runs and logs it.
    command = tq_greenplum_shell::runuser_single_quoted(inner);
    return true;
}

} // namespace

bool TqModuleGreenPlum::prepare_resource_before_backup(const bool&)
{
    // Steps run in a fixed order. Failures before prepare_backup_dirs return false directly,
    // because nothing has been made on any host yet. Every later failure goes through fail().
    constexpr const char* kSig = "virtual bool TqModuleGreenPlum::prepare_resource_before_backup(const bool&)";
    // Every way out that is not success removes what the road made on the
    // hosts, an exception too (clean_after_backup touches nothing before the
    // backup directory was chosen and checked).
    auto fail = [&]() {
        // clean_after_backup logs what it could not remove; the backup has
        // failed anyway.
        static_cast<void>(clean_after_backup());
        return false;
    };
    try {
        announce_backup();
        if (!check_backup_task(kSig))
            return false;
        if (!choose_backup_dir(kSig))
            return false;
        if (!check_backup_dir_ground(kSig, current_metadata.backup_dir))
            return false;
        if (!check_module_parameters())
            return false;
        // Set only after the checks pass, so clean_after_backup finds no list file path on runs
        // that failed earlier.
        options_.resource_list_file = current_metadata.backup_dir + "." + kListFileSuffix;

        std::map<std::string, std::string> entries;
        if (!prepare_backup_dirs(kSig))
            return fail();
        if (!run_gpbackup(kSig, entries))
            return fail();
        if (!complete_backup_record(kSig))
            return fail();
        if (!fetch_segment_backups(kSig, entries))
            return fail();
        // gpbackup and rsync have written it as gpadmin: root copies from it
        // and the archiver reads it.
        const taken_back_dir* taken = backup_dir_->take_back(kSig);
        if (taken == nullptr)
            return fail();
        // save_backup_record reads the yaml files through this handle, not by path.
        if (!save_backup_record(kSig, *taken, entries))
            return fail();
        return true;
    } catch (const telvinor::unsafe_shell_value& e) {
        tq_greenplum_shell::log_unsafe_value(kSig, e);
        return fail();
    } catch (...) {
        // The exception, not the clean-up's result, ends the run.
        static_cast<void>(fail());
        throw;
    }
}

bool TqModuleGreenPlum::is_incremental_backup() const
{
    // A differential backup is handled exactly like an incremental one: it reuses the reference's
    // B, and gpbackup gets --incremental from the reference timestamp.
    return options_.backup_type == backup_incremental || options_.backup_type == backup_differential;
}

void TqModuleGreenPlum::announce_backup()
{
    backup_type_to_string();
    TqLogStream(TqLogLvl::Info) << "Got a task to make " << backup_type_text << " backup a GreenPlum DB '"
                                << options_.resource << "'" << std::endl;
    TqLogStream(TqLogLvl::Info) << "Copy name: " << options_.archive_name << std::endl;
}

bool TqModuleGreenPlum::check_backup_task(const char* sig)
{
    if (!is_valid_archive_name(options_.archive_name)) {
        TqLogStream(TqLogLvl::Error) << sig << ": the archive name is not a plain file name: '"
                                     << options_.archive_name << "'" << std::endl;
        return false;
    }
    // The cluster's tools would read it as an option: refused before any host is touched.
    if (!options_.resource.empty() && options_.resource[0] == '-') {
        TqLogStream(TqLogLvl::Error) << sig << ": the database name begins with '-': '" << options_.resource << "'"
                                     << std::endl;
        return false;
    }
    // A nonzero result is printed as the reason, as a number.
    const int client = check_client(false);
    if (client != 0) {
        TqLogStream(TqLogLvl::Error) << sig << ": unable to run the module on this client. Reason: " << client
                                     << std::endl;
        return false;
    }
    // The database name is stored in the record only once every check has passed.
    current_metadata.dbname = options_.resource;
    return true;
}

bool TqModuleGreenPlum::choose_backup_dir(const char* sig)
{
    // For a full backup, B is new: the archive's folder in the operation directory. For an
    // incremental backup, B is the reference record's directory, so the whole chain shares one B.
    if (options_.backup_type == backup_full) {
        // For example, operation directory "/var/tmp/op" and archive "c1" give "/var/tmp/op/c1".
        current_metadata.backup_dir = options_.tmp_operation_directory + "/" + options_.archive_name;
        // The next backup of the chain and the restore refuse a record
        // with another: find out before anything is made.
        std::string reason;
        if (!validate_backup_dir_path(current_metadata.backup_dir, reason)) {
            TqLogStream(TqLogLvl::Error) << sig << ": unusable backup directory: " << reason << std::endl;
            return false;
        }
    }
    if (is_incremental_backup()) {
        if (!check_reference_backup(sig))
            return false;
        current_metadata.backup_dir = reference_metadata.backup_dir;
    }
    return true;
}

bool TqModuleGreenPlum::check_reference_backup(const char* sig)
{
    // Checks run in this order: the record is read, it belongs to this database,
    // leaf_partition_data is on both now and in the reference, and both reference yaml files
    // exist.
    if (!read_reference_record(sig))
        return false;
    // The chain's directory is removed after the backup: the record
    // must be one of this database's chain.
    if (reference_metadata.dbname != options_.resource) {
        TqLogStream(TqLogLvl::Error) << sig << ": the reference snapshot is a backup of the database "
                                     << telvinor_common::single_quoted(reference_metadata.dbname) << ", not of "
                                     << telvinor_common::single_quoted(options_.resource) << std::endl;
        return false;
    }
    if (!gp_conf.leaf_partition_data) {
        TqLogStream(TqLogLvl::Error) << sig
                                     << ": can't create incremental backup with disabled 'leaf_partition_data' option"
                                     << std::endl;
        return false;
    }
    if (!reference_metadata.leaf_partition_data) {
        TqLogStream(TqLogLvl::Error)
            << sig
            << ": previous backup in chain has disabled 'leaf_partition_data' option. Please make new full "
               "backup of "
            << telvinor_common::single_quoted(options_.resource)
            << " database with enabled 'leaf_partition_data' option." << std::endl;
        return false;
    }
    // gpbackup --incremental needs them: refused here, not after the
    // chain's directory was made and removed on every host.
    std::string source;
    // source is overwritten on each pass; here only the existence check matters.
    for (const auto& name : yaml_file_names(reference_metadata.timestamp)) {
        if (!find_reference_yaml_file(sig, name, source))
            return false;
    }
    return true;
}

bool TqModuleGreenPlum::find_reference_yaml_file(const char* sig, const std::string& name, std::string& source)
{
    // source is set even when the check fails, and copy_reference_yaml_files copies from exactly
    // this path.
    source = reference_snapshot_directory_path() + "/" + name;
    // The file itself, not what a link there names.
    if (fs::is_regular_file(fs::symlink_status(source)))
        return true;
    TqLogStream(TqLogLvl::Error) << sig << ": reference yaml file does not exist: " << source << std::endl;
    return false;
}

bool TqModuleGreenPlum::prepare_backup_dirs(const char* sig)
{
    // A metadata-only backup asks gpstate for no hosts, so the segment list stays as it was and
    // the work stays on the master.
    if (!gp_conf.metadata_only && get_segment_hosts() != 0) {
        TqLogStream(TqLogLvl::Error) << sig << ": unable to get list of Greenplum segment hosts" << std::endl;
        return false;
    }
    // The road makes, chowns and at last removes this folder on every
    // host it uses: one that is not a backup's is left alone.
    if (!backup_dir_->check_layout(sig, current_metadata.segments))
        return false;
    // A chain's folder may still be gpadmin's (a run that could not clean
    // up): root makes folders and copies files into it.
    taken_back_dir* taken = backup_dir_->take_back(sig);
    if (taken == nullptr)
        return false;
    // This is the point from which clean_after_backup may remove B. It comes only after both the
    // layout check and the take-back have passed.
    backup_dir_->set_checked();
    if (!make_backup_dirs(sig, *taken))
        return false;
    if (is_incremental_backup() && !copy_reference_yaml_files(sig, *taken))
        return false;
    // B goes back to gpadmin because gpbackup writes there next as gpadmin. A failure in either
    // step above returns false before this line, without a hand-over here.
    return backup_dir_->hand_over(sig);
}

bool TqModuleGreenPlum::make_backup_dirs(const char* sig, taken_back_dir& taken)
{
    const std::string& backup_dir = current_metadata.backup_dir;
    std::string made;
    std::string error;
    // An empty name makes B itself below the ground, together with any missing folders above it.
    const bool ok = taken.make_folders("", made, error);
    // Recorded whether or not the call succeeded, so whatever topmost folder it reports is removed
    // with B. note_made ignores a folder that does not lie above B.
    backup_dir_->note_made("localhost", made);
    if (!ok) {
        TqLogStream(TqLogLvl::Error) << sig << ": boost::filesystem error: " << error << std::endl;
        return false;
    }
    if (gp_conf.metadata_only)
        return true;
    for (const auto& host : distinct_hosts(current_metadata.segments)) {
        // A folder already on the host is neither made nor recorded, so the clean-up treats it
        // only as B itself.
        if (does_remote_dir_exist(host, backup_dir))
            continue;
        std::string made;
        if (make_remote_dir(host, backup_dir, made) != 0) {
            TqLogStream(TqLogLvl::Error) << sig << ": unable to create directory "
                                         << tq_greenplum_shell::shown_path(backup_dir)
                                         << " on segment host: " << host << std::endl;
            return false;
        }
        // Recorded only after the remote make succeeded. A host that fails here stops the loop
        // with earlier hosts already recorded.
        backup_dir_->note_made(host, made);
    }
    return true;
}

bool TqModuleGreenPlum::copy_reference_yaml_files(const char* sig, taken_back_dir& taken)
{
    // The reference's master backup folder, expressed relative to B by tq_paths::name_below.
    // gpbackup --incremental looks for the previous backup's yaml files there.
    const std::string master_dir =
        tq_paths::name_below(reference_metadata.master_backup_dir, current_metadata.backup_dir);
    std::string made;
    std::string error;
    if (!taken.make_folders(master_dir, made, error)) {
        TqLogStream(TqLogLvl::Error) << sig << ": boost::filesystem error: " << error << std::endl;
        return false;
    }
    for (const auto& name : yaml_file_names(reference_metadata.timestamp)) {
        std::string source;
        if (!find_reference_yaml_file(sig, name, source))
            return false;
        // The unpacked reference lies in the operation directory, on root's ground.
        outside_file from;
        // The source is opened from outside B, then copied in through the handle. The error text
        // comes from whichever of the two calls failed, because the second runs only if the first
        // succeeded.
        if (!open_outside_file(source, from, error) || !taken.copy_in(from, master_dir + "/" + name, error)) {
            TqLogStream(TqLogLvl::Error) << sig << ": can't copy reference yaml file: " << error << std::endl;
            return false;
        }
    }
    return true;
}

bool TqModuleGreenPlum::run_gpbackup(const char* sig, std::map<std::string, std::string>& entries)
{
    // The version is stored in current_metadata and saved with the record.
    if (get_gpbackup_version() != 0) {
        TqLogStream(TqLogLvl::Error) << sig << ": can't get version of 'gpbackup'" << std::endl;
        return false;
    }
    std::string command;
    // The shell-unsafe exception is caught here, so an unusable option value ends this step with
    // false instead of leaving it to the caller's handler.
    try {
        if (!build_gpbackup_command(sig, *this, options_, gp_conf, is_incremental_backup(), reference_metadata,
                                    current_metadata.backup_dir, command))
            return false;
    } catch (const telvinor::unsafe_shell_value& e) {
        tq_greenplum_shell::log_unsafe_value(sig, e);
        return false;
    }
    TqLogStream(TqLogLvl::Info) << "Invoke 'gpbackup' utility ..." << std::endl;
    // The full command line is logged only at Debug.
    TqLogStream(TqLogLvl::Debug) << "'gpbackup' command: " << command << std::endl;
    std::string output;
    if (tq_utils_common::execute_command(command, output) != 0) {
        tq_greenplum_shell::log_command_failure(sig, command, output);
        return false;
    }
    TqLogStream(TqLogLvl::Info) << "Gpbackup utility execution completed successfully" << std::endl;

    // master_backup_dir and timestamp come from gpbackup's output. A failure logs the command's
    // output lines as well.
    if (get_backup_metadata(output) != 0) {
        TqLogStream(TqLogLvl::Error) << sig << ": unable to get the backup metadata" << std::endl;
        tq_greenplum_shell::log_command_lines(command, output);
        return false;
    }
    // The master's backup folder is archived under the backup timestamp.
    entries[current_metadata.master_backup_dir] = current_metadata.timestamp;
    return true;
}

bool TqModuleGreenPlum::complete_backup_record(const char* sig)
{
    // Segment names are needed only when segment copies will be fetched, so metadata-only backups
    // skip gpssh.
    if (!gp_conf.metadata_only && get_segment_names() != 0) {
        TqLogStream(TqLogLvl::Error) << sig << ": unable to get Greenplum segment names" << std::endl;
        return false;
    }
    // The record must be one that the next backup and the restore accept.
    std::string reason;
    // This is the same validation that the next backup of the chain and the restore apply to the
    // record they read.
    if (!validate_backup_metadata(current_metadata, reason)) {
        TqLogStream(TqLogLvl::Error) << sig << ": unusable backup metadata: " << reason << std::endl;
        return false;
    }
    return true;
}

bool TqModuleGreenPlum::fetch_segment_backups(const char* sig, std::map<std::string, std::string>& entries)
{
    if (gp_conf.metadata_only)
        return true;
    // Copies run host by host and name by name; the first failure stops the rest.
    for (const auto& segment : current_metadata.segments) {
        for (const auto& name : segment.segment_names) {
            if (!fetch_segment_backup(sig, segment.host, name, entries))
                return false;
        }
    }
    return true;
}

bool TqModuleGreenPlum::fetch_segment_backup(const char* sig, const std::string& host, const std::string& name,
                                             std::map<std::string, std::string>& entries)
{
    const std::string& backup_dir = current_metadata.backup_dir;
    const std::string& ts = current_metadata.timestamp;
    // The key names both the local copy and its archive entry: the host and the segment name
    // joined by kSegmentKeySeparator.
    const std::string key = host + kSegmentKeySeparator + name;
    // This is the segment's backup folder under B on the host, in gpbackup's layout. The date
    // folder is named by the first eight characters of the timestamp, so for segment "gpseg0" it
    // is "B/gpseg0/backups/<first eight>/<timestamp>".
    const std::string remote = backup_dir + "/" + name + "/backups/" + ts.substr(0, 8) + "/" + ts;
    // The copy lies directly in B on the master, beside gpbackup's own folders.
    const std::string local = backup_dir + "/" + key;
    // Into a copy that does not exist yet, rsync copies a segment directory
    // that holds nothing as the copy itself; made first, the copy always
    // holds <timestamp>.
    std::string error;
    if (!backup_dir_->make_segment_copy_folder(key, error)) {
        TqLogStream(TqLogLvl::Error) << sig << ": can't create directory: " << error << std::endl;
        return false;
    }
    // rsync runs as gpadmin, who still holds B. It is given the remote folder without a trailing
    // slash, so the copy holds the folder itself.
    const std::string command = tq_greenplum_shell::runuser_double_quoted(
        "/usr/bin/rsync -az " + telvinor::quote_operand_for_shell(host + ":" + remote) + " " +
        telvinor::quote_operand_for_shell(local));
    std::string output;
    if (tq_utils_common::execute_command(command, output) != 0) {
        TqLogStream(TqLogLvl::Error) << sig << ": unable to copy backup directory "
                                     << tq_greenplum_shell::shown_path(remote) << " from segment host: " << host
                                     << " to master host" << std::endl;
        tq_greenplum_shell::log_command_lines(command, output);
        return false;
    }
    // Only a copy that finished is listed for the archiver.
    entries[local] = key;
    return true;
}

bool TqModuleGreenPlum::save_backup_record(const char* sig, const taken_back_dir& taken,
                                           const std::map<std::string, std::string>& entries)
{
    // The record is written into the snapshot first. The yaml files follow, and the archiver's
    // list is written last.
    const std::string snap_path = snapshot_directory_path() + "/" + kSnapFileName;
    if (write_backup_metadata(snap_path) != 0) {
        TqLogStream(TqLogLvl::Error) << sig << ": can't write the database backup info into snapshot: " << snap_path
                                     << std::endl;
        return false;
    }
    const std::string master_dir =
        tq_paths::name_below(current_metadata.master_backup_dir, current_metadata.backup_dir);
    // The snapshot directory lies in the operation directory, on root's ground.
    const tq_utils_common::unique_fd snapshot_dir(
        ::open(snapshot_directory_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const auto& name : yaml_file_names(current_metadata.timestamp)) {
        const std::string source = current_metadata.master_backup_dir + "/" + name;
        // Checked through the handle inside B; the message shows the master-side path gpbackup
        // reported.
        if (!taken.is_file(master_dir + "/" + name)) {
            TqLogStream(TqLogLvl::Error) << sig << ": yaml file does not exist: " << source << std::endl;
            return false;
        }
        std::string error;
        // The target is the yaml file's own name in the snapshot directory, reached through the
        // descriptor opened above.
        const outside_place target{snapshot_dir.get(), name, snapshot_directory_path() + "/" + name};
        // A member larger than a restore takes makes no snapshot file.
        if (!taken.copy_out(master_dir + "/" + name, target, snapshot_file_limits().member_bytes, error)) {
            TqLogStream(TqLogLvl::Error) << sig << ": can't copy yaml file: " << telvinor::shown_text(error)
                                         << std::endl;
            return false;
        }
    }
    if (!add_to_tqfd_list_file(options_.resource_list_file, entries, false)) {
        TqLogStream(TqLogLvl::Error) << sig << ": failed to add paths to the resource list file: "
                                     << options_.resource_list_file << std::endl;
        return false;
    }
    return true;
}

int TqModuleGreenPlum::clean_after_backup()
{
    constexpr const char* kSig = "int TqModuleGreenPlum::clean_after_backup()";
    // Returns done, kept (a segment host kept B), filesystem_error (the master kept B, or a
    // file-system exception), or exception.
    int rc = clean_up_step::done;
    // Nothing was made before the backup directory was known and checked.
    if (!backup_dir_ || !backup_dir_->checked())
        return rc;
    try {
        const backup_directory::removal_words words{"Removing the archive directory ",
                                                    "Removing the archive directory on segment host: "};
        std::string failure;
        if (!backup_dir_->remove_everywhere(kSig, words, TqLogLvl::Error, current_metadata.segments, failure)) {
            // Worded as a file-system error of the clean-up.
            if (!failure.empty()) {
                TqLogStream(TqLogLvl::Error) << kSig << ":filesystem_error: " << failure << std::endl;
                return clean_up_step::filesystem_error;
            }
            // Only a segment host kept B, so the list file is still removed below.
            rc = clean_up_step::kept;
        }
        // A list file that does not exist, or is not a regular file, is left alone.
        if (!options_.resource_list_file.empty() && fs::is_regular_file(options_.resource_list_file)) {
            TqLogStream(TqLogLvl::Info) << "Removing the resource list file: " << options_.resource_list_file
                                        << std::endl;
            fs::remove(options_.resource_list_file);
        }
        return rc;
    } catch (const fs::filesystem_error& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ":filesystem_error: " << e.what() << std::endl;
        return clean_up_step::filesystem_error;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": exception: " << e.what() << std::endl;
        return clean_up_step::exception;
    }
}

bool TqModuleGreenPlum::release_resource_after_backup()
{
    constexpr const char* kSig = "virtual bool TqModuleGreenPlum::release_resource_after_backup()";
    // Any result other than done, including a host that kept B, makes the release fail.
    if (clean_after_backup() == clean_up_step::done)
        return true;
    TqLogStream(TqLogLvl::Error) << kSig << ": unable to release resources" << std::endl;
    return false;
}

void TqModuleGreenPlum::make_archiving()
{
    constexpr const char* kSig = "virtual void TqModuleGreenPlum::make_archiving()";
    // A backup whose completeness the archiver does not vouch for is no
    // reason to drop the database.
    if (completeness_not_guaranteed) {
        TqLogStream(TqLogLvl::Error) << kSig
                                     << ": the archiver does not guarantee the completeness of the backup, the "
                                        "database is not dropped: "
                                     << options_.resource << std::endl;
        return;
    }
    TqLogStream(TqLogLvl::Info) << "Archive (delete) the resource: " << options_.resource << std::endl;
    // A failed drop is only logged; make_archiving returns nothing to its caller.
    if (drop_database(options_.resource) != 0)
        TqLogStream(TqLogLvl::Error) << kSig << ": unable to drop database: " << options_.resource << std::endl;
}
