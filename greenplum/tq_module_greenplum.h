#pragma once
// The Greenplum backup module.
//
// Its members are spread over one source file per area:
//   tq_module_greenplum.cpp     constructor, simple overrides, cluster probes, host commands
//   tq_greenplum_metadata.cpp   greenplum.snap writer and reader
//   tq_greenplum_parameters.cpp module parameters and their listings
//   tq_greenplum_backup.cpp     backup road
//   tq_greenplum_filters.cpp    filter files
//   tq_greenplum_restore.cpp    restore road
//   tq_greenplum_ground.cpp     the ground under the backup directory
//   tq_greenplum_filter_file.cpp filter files read with gpadmin's rights
// The records, the readers of the tools' output and the reader of a backup's
// table of contents have headers of their own, and so has the backup
// directory (tq_backup_directory: the object; tq_greenplum_handles: root's
// handles on it; tq_greenplum_walk: the take-back's walk).

#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/regex.hpp>

#include "foundation/tq_logger.h"
#include "greenplum/tq_backup_directory.h"
#include "greenplum/tq_greenplum_records.h"
#include "greenplum/tq_greenplum_toc.h"
#include "module/tq_modules_common.h"

class TqModuleGreenPlum : public TqModuleUniversal, public backup_dir_hosts {
public:
    explicit TqModuleGreenPlum(TqModuleOptions options);
    ~TqModuleGreenPlum() override;

    // ---- overrides, in the framework's slot order ----
    [[nodiscard]] bool prepare_resource_before_backup(const bool& replica) override; // backup road
    [[nodiscard]] bool release_resource_after_backup() override;                     // backup road
    [[nodiscard]] bool load_module_config() override;
    void usage_custom() override;
    [[nodiscard]] int check_client(const bool& verbose) override;
    std::string get_full_module_version() override;
    [[nodiscard]] int list_header_labels() override;
    [[nodiscard]] int list_all_resources() override;
    [[nodiscard]] int list_all_resources_with_header_labels() override;
    [[nodiscard]] bool resource_exists() override;
    [[nodiscard]] bool before_restore() override;                                    // restore road
    [[nodiscard]] bool after_restore() override;                                     // restore road
    [[nodiscard]] bool after_restore_last_file() override;                           // restore road
    [[nodiscard]] bool deployment(const bool& replica) override;                     // restore road
    void autonomous_options() override;                                              // parameters
    void make_archiving() override;                                                  // backup road
    [[nodiscard]] int define_restore_directory() override;                           // restore road
    void list_restore_parameters() override;                                         // parameters
    void load_custom_module_parameters() override;                                   // parameters
    void handle_shutdown_signal() override;                                          // restore road
    void close_restore() override;                                                   // restore road
    void remove_temporary_operation_directory() override;                            // restore road
    std::string restore_directory() const override;                                  // restore road
    std::string resource_to_restore() override;

    // ---- cluster probes and host commands (tq_module_greenplum.cpp) ----
    [[nodiscard]] int get_greenplum_version();
    [[nodiscard]] int get_master_db_name();
    [[nodiscard]] int get_db_list();
    [[nodiscard]] bool does_remote_dir_exist(const std::string& host, const std::string& dir);
    [[nodiscard]] int remove_remote_dir(const std::string& host, const std::string& dir) override;
    [[nodiscard]] int create_remote_dir(const std::string& host, const std::string& dir);
    [[nodiscard]] int change_dir_ownership(const std::string& host, const std::string& dir) override;
    // "mkdir -p dir" on a segment host; `made` is the topmost folder it
    // made, empty when dir was there.
    [[nodiscard]] int make_remote_dir(const std::string& host, const std::string& dir, std::string& made);
    [[nodiscard]] int list_backup_dir(const std::string& host, const std::string& dir,
                                      std::string& listing) override;
    [[nodiscard]] int drop_database(const std::string& name);
    [[nodiscard]] int create_database(const std::string& name);
    [[nodiscard]] int get_environment_variable(const char* name, std::string& value);

    // ---- greenplum.snap (tq_greenplum_metadata.cpp) ----
    [[nodiscard]] int write_backup_metadata(const std::string& path);
    [[nodiscard]] int fill_backup_metadata();
    // fill_backup_metadata's status, reading the record on the first call
    // only: a run reads its record once, whoever asks first.
    [[nodiscard]] int load_reference_metadata();
    // load_reference_metadata, then the check of the record's paths and
    // names, which drive removals, ssh and rsync on every host. Failures are
    // logged under sig.
    [[nodiscard]] bool read_reference_record(const char* sig);

    // ---- module parameters (tq_greenplum_parameters.cpp) ----
    [[nodiscard]] bool check_module_parameters();

    // ---- backup road (tq_greenplum_backup.cpp) ----
    [[nodiscard]] int clean_after_backup();
    void backup_type_to_string();
    [[nodiscard]] int get_gpbackup_version();
    [[nodiscard]] int get_segment_hosts();
    [[nodiscard]] int get_segment_names();
    [[nodiscard]] int get_backup_metadata(std::string& output);

    // ---- filter files (tq_greenplum_filters.cpp) ----
    [[nodiscard]] bool check_filtering_settings();
    [[nodiscard]] bool check_filtering_file_content(const std::string& key, const std::string& path) const;
    // Every line names a schema or relation that the backup holds.
    [[nodiscard]] bool check_filtering_file_in_backup(const char* sig, const std::string& key, const std::string& path,
                                        const tq_greenplum_parse::toc_objects& toc) const;

    // ---- the ground under a backup directory (tq_greenplum_ground.cpp) ----
    // The folder that holds dir stands on root's ground: the run's backup
    // directory is dir from now on. A refusal is logged under sig.
    [[nodiscard]] bool check_backup_dir_ground(const char* sig, const std::string& dir);

    // ---- restore road (tq_greenplum_restore.cpp) ----
    void get_segment_and_host_name(const std::string& name, std::string& host, std::string& segment);
    void clean_after_restore();
    void clean_after_deployment();

    const std::vector<std::string>& databases() const { return db_list; }

protected:
    greenplum_version gp_version;
    std::string master_db_name;
    std::vector<std::string> db_list;
    std::string backup_type_text;
    backup_metadata current_metadata;
    backup_metadata reference_metadata;
    // The status of the read of reference_metadata, once it was read.
    std::optional<int> reference_metadata_status;
    greenplum_conf gp_conf;
    // The record's backup directory, once its ground was checked.
    std::optional<backup_directory> backup_dir_;

private:
    // ---- load_custom_module_parameters, by group (tq_greenplum_parameters.cpp) ----
    // leaf_partition_data, data_only, metadata_only, without_globals,
    // resize_cluster and drop_db; data_only wins over metadata_only.
    void load_content_flags();
    void load_compression_parameters();
    // A jobs value above 1 turns metadata_only off.
    void load_jobs_parameter();
    void load_filter_file_parameters();

    // ---- the backup road's steps, in road order (tq_greenplum_backup.cpp) ----
    // Each logs its failures under the road's signature `sig`; the road
    // removes what the steps made when one fails.
    [[nodiscard]] bool is_incremental_backup() const;
    void announce_backup();
    // The archive and database names, and the client check.
    [[nodiscard]] bool check_backup_task(const char* sig);
    // The backup directory: a new one for a full backup, the chain's for an
    // incremental one.
    [[nodiscard]] bool choose_backup_dir(const char* sig);
    // The reference record of an incremental backup, and the yaml files
    // that gpbackup --incremental needs.
    [[nodiscard]] bool check_reference_backup(const char* sig);
    [[nodiscard]] bool find_reference_yaml_file(const char* sig, const std::string& name, std::string& source);
    // The segment hosts, the check of the backup directory on every host,
    // its making, the reference's yaml files and its hand-over to gpadmin.
    [[nodiscard]] bool prepare_backup_dirs(const char* sig);
    [[nodiscard]] bool make_backup_dirs(const char* sig, taken_back_dir& backup_dir);
    [[nodiscard]] bool copy_reference_yaml_files(const char* sig, taken_back_dir& backup_dir);
    // gpbackup, and the master directory and timestamp it reports.
    [[nodiscard]] bool run_gpbackup(const char* sig, std::map<std::string, std::string>& entries);
    // The segment names, and the check of the record as the next backup
    // and the restore will read it.
    [[nodiscard]] bool complete_backup_record(const char* sig);
    // Every segment's backup directory fetched to the master host with rsync.
    [[nodiscard]] bool fetch_segment_backups(const char* sig, std::map<std::string, std::string>& entries);
    [[nodiscard]] bool fetch_segment_backup(const char* sig, const std::string& host, const std::string& name,
                              std::map<std::string, std::string>& entries);
    // greenplum.snap and gpbackup's yaml files in the snapshot directory,
    // and the archiver's file list.
    [[nodiscard]] bool save_backup_record(const char* sig, const taken_back_dir& backup_dir,
                                          const std::map<std::string, std::string>& entries);

    // ---- the restore road's steps, in road order (tq_greenplum_restore.cpp) ----
    // Each logs its failures under the road's signature `sig`.
    // The warnings on drop_db, which a data_only backup turns off.
    void settle_drop_db_flag();
    // The unpacked segment copies (their paths), each one the backup recorded.
    [[nodiscard]] bool list_segment_copies(const char* sig, const taken_back_dir& unpacked,
                                           std::vector<std::string>& copies);
    // The copies pushed, then removed from the restore directory.
    [[nodiscard]] bool push_segment_copies(const char* sig, const std::vector<std::string>& copies);
    // One unpacked segment copy, one the backup recorded, put back on its
    // segment host with rsync.
    [[nodiscard]] bool push_segment_copy(const char* sig, const std::string& entry);
    // Makes room for target, or makes its parent, on a segment host; `made`
    // is what the push then owns there (the parent when it was made).
    [[nodiscard]] bool prepare_segment_target(const char* sig, const std::string& host, const std::string& parent,
                                const std::string& target, std::string& made);
    // A restore without deployment hands the backup directory to gpadmin.
    [[nodiscard]] bool hand_over_unpacked_backup(const char* sig);
    // The record's database is the one the backup's configuration names.
    [[nodiscard]] bool check_backup_database(const char* sig, const taken_back_dir& backup_dir);
    // What the restore made on the segment hosts and the master, once the
    // backup directory is known.
    void remove_restore_leftovers(const char* sig);
    // The template database name, the database list and the filter settings.
    [[nodiscard]] bool check_cluster_for_deployment(const char* sig);
    // The files gprestore needs, and the include filters against the
    // backup's table of contents.
    [[nodiscard]] bool check_unpacked_backup(const char* sig, const taken_back_dir& backup_dir);
    // When the database exists: the filter files against it, and drop_db.
    // `exists` tells whether it is still there afterwards.
    [[nodiscard]] bool drop_existing_database(const char* sig, bool& exists);
    // A data_only backup needs the database it was made of.
    [[nodiscard]] bool check_data_only_target(const char* sig, bool exists);
    [[nodiscard]] bool run_gprestore(const char* sig, bool create_db);
};

// ---- filter files: free helpers (tq_greenplum_filters.cpp) ----
[[nodiscard]] bool check_filtering_file_existence(const std::string& key, const std::string& path);
boost::regex get_regex_for_filtering_setting(const std::string& key);
[[nodiscard]] bool get_filtering_value(const std::string& line, const boost::regex& pattern, std::string& value);
[[nodiscard]] bool get_table_info(const std::string& value, std::string& schema, std::string& table);
std::set<std::string> get_schemas(const std::string& db);
std::set<std::string> get_tables(const std::string& db);
[[nodiscard]] bool does_schema_exist(std::string value, const std::set<std::string>& schemas);
[[nodiscard]] bool does_table_exist(const std::string& schema, const std::string& table,
                                    const std::set<std::string>& tables);
