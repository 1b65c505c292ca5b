#pragma once
// The module framework: the options of one run, the abstract module class
// TqModuleUniversal with its task driver, and the signal handler.
//
// TqModuleUniversal is one class whose members are spread over several
// source files, one per area:
//   tq_module_options.cpp        command line, module parameters, usage, ResourceList
//   tq_module_driver.cpp         constructor, init, run, local restrictions, run_script
//   tq_module_signals.cpp        TqModuleSignalHandler, pause/continue/termination
//   tq_module_locks.cpp          reassign_resource_locker (+ tq_resource_lock.cpp)
//   tq_module_archiver.cpp       archiver runner and backup command lines
//   tq_module_snapshot_files.cpp snapshot files, close_backup, restore, replica
//   tq_module_storage.cpp        client-defined storage
//   tq_module_esign.cpp          e-signature verification
//   tq_module_remote.cpp         remote backup host
//   tq_module_config_upgrade.cpp configuration upgrade
//   tq_module_os_snapshot.cpp    OS block-device snapshots

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/config_file.h"
#include "module/tq_exit_status.h"
#include "module/tq_snapshot_reader.h"
#include "module/tq_resource_lock.h"
#include "os_snapshot/os_snapshot.h"

// The modes of what a run makes in the operation directory, set by fchmod
// once made, whatever the umask: as the daemon's umask 022 made them before
// the archiver runs, and the archiver's 077 after it.
namespace made_mode {
// The snapshot directory, its leveldb folder, a restore directory.
constexpr mode_t folder = 0755;
// The archiver's list file, meta file and signature, the module's files in
// the snapshot directory, the e-signature files.
constexpr mode_t file = 0644;
// <name>.snap, packed once the archiver ran.
constexpr mode_t snapshot_file = 0600;
} // namespace made_mode

enum TqModuleOperations : int {
    op_none = 0,
    op_check_client = 1,
    op_update_config = 2,
    op_list_resources = 3,
    op_list_resources_with_headers = 4,
    op_list_headers = 5,
    op_backup_type_supported = 6,
    op_dedup_supported = 7,
    op_archiving_supported = 8,
    op_backup = 9,
    op_backup_list = 10,
    op_restore = 11,
    op_create_replica = 12,
    op_apply_replica = 13,
    op_version = 14,
    op_show_backup_options = 15,
    op_autonomous_supported = 16,
    op_show_module_properties = 17,
    op_restore_parameters = 18,
    op_delete_from_client_defined_storage = 19,
    op_verify_in_client_defined_storage = 20,
};

// The backup type of a run (TqModuleOptions::backup_type), as -1, -2 and -3
// select it.
enum TqBackupType : int {
    backup_full = 1,
    backup_incremental = 2,
    backup_differential = 3,
};

// The resources of a backup-list task, read from a JSON file.
class ResourceList : public std::list<std::string> {
public:
    void clear() { std::list<std::string>::clear(); }
    bool is_empty() const { return empty(); }
    [[nodiscard]] bool parse_json_file(const std::string& path);
    [[nodiscard]] bool check_local_restrictions(const std::vector<std::string>& restrictions) const;
};

struct TqModuleOptions {
    std::string module_path;
    TqModuleOperations operation = op_none;
    int backup_type = backup_full;
    std::string resource;
    ResourceList resource_list;
    std::string resource_list_file;
    std::string tmp_operation_directory;
    std::string archive_name;
    std::string reference_snapshot;
    std::string archive_to_patch;
    int compress = 1;
    bool local_restrictions = false;
    std::string module_params;
    std::string crypto = "nocrypt";
    std::string key_file;
    std::string replica_destination;
    std::string media_server;
    std::string task_id;
    std::string record_id;
    std::string meta_file;
    std::string meta_file_path;
    unsigned parallelism = 1;
    bool archiving = false;
    bool dgst = false;
    bool autonomous = false;
    std::string restriction_list_path;
    std::string granular_list;
    std::string granular_entities;
    std::string delete_json;
    bool incremental_supported = false;
    bool differential_supported = false;
    bool dedup_supported = false;
    bool archiving_supported = false;
    bool autonomous_supported = false;
    bool one_backup_at_a_time = false;
    bool restore_numeric_owner = false;
    // The module's tools run as another account beside root: the operation
    // directory must stand on root's ground (foundation/tq_root_ground.h)
    // before a backup, restore or apply-replica makes anything there.
    bool operation_directory_on_root_ground = false;
    std::string remote_host;
    std::string remote_user = "root";
    unsigned memory_threshold = 0;
    std::string configs_list;
    bool need_esign = false;
    std::string sign_hash;
    std::string esign;
};

class TqModuleUniversal;

// Binds the process's signals to one module. The handlers themselves only
// record what arrived (and forward pause/continue to the archiver); the
// recorded signals are handled in normal context by handle_signal_event.
class TqModuleSignalHandler {
public:
    static std::unique_ptr<TqModuleSignalHandler> init(TqModuleUniversal* module);
    ~TqModuleSignalHandler();

    TqModuleSignalHandler(const TqModuleSignalHandler&) = delete;
    TqModuleSignalHandler& operator=(const TqModuleSignalHandler&) = delete;

    // Signal handlers (async-signal-safe).
    static void shutdown_handler(int sig);
    static void pause_handler(int sig);
    static void continue_handler(int sig);
    static void sigpipe_handler(int sig);

    // Normal context: the work of a recorded signal. For a termination
    // request it never returns (exit status 17).
    static void handle_signal_event(int sig);
    // Ends the children, lets the module clean up, logs and exits with 17.
    [[noreturn]] static void terminate_module();
    // The running archiver's pid (0 when none); safe in a signal handler.
    static pid_t archiver_pid_for_handlers() noexcept;
    // A termination request has arrived (served or not): work that does not
    // reach a wait point, such as an unpack, stops on it.
    static bool termination_requested() noexcept;

private:
    explicit TqModuleSignalHandler(TqModuleUniversal* module);

    static TqModuleUniversal* module_ptr_;
};

class TqModuleUniversal {
    friend class TqModuleSignalHandler;

public:
    struct ClientDefinedStorageInfo {
        int type = 0;
        int id = 0;
        std::string param;
    };

    struct ClientDefinedArchiveInfo {
        int type = 0;
        int id = 0;
        std::string name;
    };

    struct block_device_info {
        std::string name;
        uintmax_t size = 0;
        bool ro = false;
        std::string type;
        std::vector<std::string> mountpoints;
        std::string fstype;
        std::string fsver;
        std::string label;
        std::string uuid;
        uintmax_t fsavail = 0;
    };

    // One snapshot of the multiple form.
    struct OsSnapshot {
        OsSnapshot() = default;
        OsSnapshot(OsSnapshot&&) noexcept = default;
        OsSnapshot& operator=(OsSnapshot&&) noexcept = default;
        OsSnapshot(const OsSnapshot&) = delete;
        OsSnapshot& operator=(const OsSnapshot&) = delete;

        std::unique_ptr<Snapshot> snapshot;
        std::string mount_dir;
        std::string block_device;
    };

    explicit TqModuleUniversal(const TqModuleOptions& options);
    TqModuleUniversal(const TqModuleUniversal&) = delete;
    TqModuleUniversal& operator=(const TqModuleUniversal&) = delete;

    // ---- virtual operations ----
    // Their order here is the order of their slots in the virtual table: a
    // module compiled against an earlier copy of this header finds each
    // operation where it expects it only while the order is kept and new
    // operations go at the end.
    virtual ~TqModuleUniversal();
    [[nodiscard]] virtual bool prepare_resource_before_backup(const bool& replica) = 0;
    [[nodiscard]] virtual bool release_resource_after_backup() = 0;
    [[nodiscard]] virtual bool load_module_config() = 0;
    virtual void usage_custom() = 0;
    [[nodiscard]] virtual int check_client(const bool& verbose) = 0;
    virtual std::string get_full_module_version() = 0;
    [[nodiscard]] virtual int list_header_labels() = 0;
    [[nodiscard]] virtual int list_all_resources() = 0;
    [[nodiscard]] virtual int list_all_resources_with_header_labels() = 0;
    [[nodiscard]] virtual bool resource_exists() = 0;
    [[nodiscard]] virtual bool before_restore() = 0;
    [[nodiscard]] virtual bool after_restore() = 0;
    [[nodiscard]] virtual bool after_restore_last_file() = 0;
    [[nodiscard]] virtual bool deployment(const bool& replica) = 0;
    virtual void autonomous_options() = 0;
    virtual void make_archiving() = 0;
    [[nodiscard]] virtual bool check_supported_client_defined_storage(int type);            // storage
    virtual std::string archive_sign_filename();                              // snapshot files
    [[nodiscard]] virtual int define_restore_directory();                                   // snapshot files
    virtual void list_restore_parameters();                                   // command line
    virtual void load_custom_module_parameters();                             // command line
    virtual void handle_shutdown_signal();                                    // signals
    [[nodiscard]] virtual bool apply_replica();                                             // snapshot files
    [[nodiscard]] virtual bool need_esign_for_operation(TqModuleOperations operation);      // e-signature
    [[nodiscard]] virtual bool delete_from_client_defined_storage(std::vector<std::pair<int, std::string>> list); // storage
    [[nodiscard]] virtual bool verify_in_client_defined_storage();                          // e-signature
    [[nodiscard]] virtual bool parse_esign_json(const std::string& json, std::string& archive_name, std::string& archive_sign,
                                  std::string& snapshot_sign);                // e-signature
    virtual int get_config_option_presence_type(const std::string& name);     // configuration upgrade
    virtual std::string resolve_config_option_merge_conflict(const std::string& name,
                                                             const std::string& old_value); // configuration upgrade
    virtual void close_restore();                                             // snapshot files
    // The folder a restore unpacks into, once the module has named it (by
    // default define_restore_directory's "<name>.rest" in the operation
    // directory); empty before, and then nothing of the restore's is removed.
    virtual std::string restore_directory() const;                            // snapshot files
    // Removes the restore directory after its Info line, for close_restore
    // and handle_shutdown_signal, once it is named; a file-system error is
    // thrown.
    virtual void remove_temporary_operation_directory();                      // snapshot files
    // The resource a restore changes, once the unpacked snapshot file tells
    // (empty: none to lock besides the record id).
    virtual std::string resource_to_restore();                                // driver
    // What a snapshot file handed to this module may unpack to.
    virtual tq_snapshot_reader::snapshot_limits snapshot_file_limits() const; // snapshot files

    // ---- driver (tq_module_driver.cpp) ----
    [[nodiscard]] bool init(int argc, char** argv);
    [[nodiscard]] unsigned int run();
    [[nodiscard]] bool run_script(const std::string& script, const std::string& args);
    std::vector<std::string> read_local_restrictions() const;
    [[nodiscard]] bool check_local_restrictions() const;
    bool has_special_param_passed_from_client(const std::string& key) const;

    // ---- signals (tq_module_signals.cpp) ----
    void send_signal_to_tqfd(int sig);
    void set_to_pause();
    bool is_paused() const;
    void continue_working();

    // ---- command line and module parameters (tq_module_options.cpp) ----
    [[nodiscard]] bool parse_module_options(int argc, char** argv, TqModuleOptions& options);
    void usage(const std::string& program);
    void module_properties();
    void parce_param_string();
    [[nodiscard]] bool find_special_param(const std::string& key, std::string& value) const;

    // ---- resource lock (tq_module_locks.cpp) ----
    [[nodiscard]] bool reassign_resource_locker(const std::string& key);

    // ---- archiver runner and backup command lines (tq_module_archiver.cpp) ----
    [[nodiscard]] bool run_tqfd_command(const std::string& command, std::string& output, pid_t& pid, std::string& progress);
    [[nodiscard]] bool make_backup();
    [[nodiscard]] bool make_backup_locally();
    // The meta file and the signature the archiver wrote get made_mode::file;
    // false (logged after `sig`) when one is there and can't get it.
    [[nodiscard]] bool settle_archiver_file_modes(const char* sig);
    [[nodiscard]] bool make_backup_cmd_common(std::string& command);
    void add_tqfd_options_to_command(std::string& command) const;
    // Adds " -C <crypto> -k <key file>" unless the archive is not encrypted;
    // false (logged after `log_prefix`) when the key file is not given or missing.
    [[nodiscard]] bool add_tqfd_crypto_options(const std::string& log_prefix, std::string& command) const;
    std::string compress_mode_str(unsigned mode) const;
    std::string get_task_secret() const;
    [[nodiscard]] bool add_to_tqfd_list_file(const std::string& path, const std::map<std::string, std::string>& entries,
                               bool append);
    [[nodiscard]] bool append_some_special();
    void init_tqfd_flags();

    // ---- snapshot files, backup completion, restore (tq_module_snapshot_files.cpp) ----
    std::string archive_filename() const;
    std::string snapshot_directory_path() const;
    std::string meta_filename() const;
    std::string snapshot_filename() const;
    std::string leveldb_directory_path() const;
    std::string reference_snapshot_directory_path() const;
    [[nodiscard]] int unpack_snapshot_file(const std::string& file);
    [[nodiscard]] int pack_snapshot_file() const;
    [[nodiscard]] bool close_backup(const bool& replica);
    [[nodiscard]] bool make_restore(const bool& replica);
    void remove_reference_snapshot_directory();
    [[nodiscard]] int check_file_to_restore_for_sparse(const std::string& file) const;
    // Where a restore's files go: the restore directory once one is named,
    // else the operation directory itself (an apply-replica names none).
    std::string unpack_directory() const;
    // After a termination request: removes this run's snapshot directory, a
    // snapshot file not yet reported as a result, and the unpacked reference
    // snapshot directory (for handle_shutdown_signal).
    void remove_scratch_after_shutdown();

    // ---- client-defined storage (tq_module_storage.cpp) ----
    [[nodiscard]] bool load_client_defined_storages();
    [[nodiscard]] bool client_defined_storage_prepare();
    [[nodiscard]] static bool split_client_defined_storage_record(const std::string& record, ClientDefinedStorageInfo& info);
    [[nodiscard]] static bool split_client_defined_archive_name(const std::string& name, ClientDefinedArchiveInfo& info);
    [[nodiscard]] bool parse_json_of_client_defined_storage(const std::string& json,
                                              std::vector<std::pair<int, std::string>>& list);

    // ---- e-signature verification (tq_module_esign.cpp) ----
    [[nodiscard]] bool write_esign(const std::string& hex, const std::string& path);
    [[nodiscard]] bool check_filename_by_esing(const std::string& key, const std::string& digest, const std::string& sign_file,
                                 const std::string& file, bool use_openssl);

    // ---- remote backup host (tq_module_remote.cpp) ----
    [[nodiscard]] bool make_backup_remotely();
    [[nodiscard]] bool cleanup_remote_host(const std::string& prefix);

    // ---- configuration upgrade (tq_module_config_upgrade.cpp) ----
    [[nodiscard]] bool upgrade_config();
    tq_config::ConfigFile get_merged_config(const tq_config::ConfigFile& old_config,
                                            const tq_config::ConfigFile& new_config,
                                            const tq_config::ConfigFile& update_config);

    // ---- OS block-device snapshots (tq_module_os_snapshot.cpp) ----
    bool is_OS_snapshot_using() const { return use_snapshot; }
    const std::string& get_OS_snapshot_type() const { return snapshot_type; }
    const std::string& script_before_snapshot() const { return script_before_snapshot_; }
    const std::string& script_after_snapshot() const { return script_after_snapshot_; }
    const std::string& script_error_snapshot() const { return script_error_snapshot_; }
    std::string get_mountpoint(const std::string& path) const;
    std::string get_block_device(const std::string& mountpoint, bool resolve) const;
    [[nodiscard]] bool get_block_device_info(const std::string& device, block_device_info& info) const;
    uintmax_t calculate_OS_snapshot_size(uintmax_t device_size) const;
    [[nodiscard]] bool create_OS_snapshot(std::string& device, bool mount, std::string& mount_dir, std::string& mountpoint);
    [[nodiscard]] bool mount_OS_snapshot(const std::string& device, std::string& mount_dir, const std::string& options) const;
    [[nodiscard]] bool umount_OS_snapshot() const;
    [[nodiscard]] bool remove_OS_snapshot();
    [[nodiscard]] bool create_OS_snapshot_multiple(const std::string& resource, std::string& device, bool mount,
                                     std::string& mount_dir, std::string& mountpoint);
    [[nodiscard]] bool mount_OS_snapshot_multiple(const std::string& device, std::string& mount_dir,
                                    const std::string& options) const;
    [[nodiscard]] bool umount_OS_snapshot_multiple(const std::string& mount_dir) const;
    [[nodiscard]] bool remove_all_OS_snapshots();

    // Read access for tests and callers outside the class tree.
    const TqModuleOptions& options() const { return options_; }

protected:
    TqModuleOptions options_;
    std::map<std::string, std::string> special_list_entries;
    bool incremental_without_reference = false;
    bool remove_tmp_after_restore = true;
    // What define_restore_directory named, once it succeeded.
    std::string restore_directory_;
    std::string hash_algorithm = "sha2";
    std::uint32_t hash_length = 256;
    std::uint32_t block_size = 16384;
    bool file_list = false;
    bool numeric_owner = false;
    bool ignore_errors_snapshot = true;
    std::vector<std::string> tqfd_flag_names;
    std::map<std::string, std::string> tqfd_flags;
    bool last = false;
    std::string tmp_catalog;
    bool without_deployment_restore = false;
    // Written by the archiver runner, read by the pause/continue handlers.
    pid_t tqfd_pid = 0;
    bool paused = false;
    telvinor::module::resource_file_lock resource_lock;
    std::string reference_snapshot_directory;
    std::unique_ptr<TqModuleSignalHandler> signal_handler;
    std::map<std::string, std::string> special_params;
    bool shutdown = false;
    bool completeness_not_guaranteed = false;
    std::vector<ClientDefinedStorageInfo> client_defined_storages;
    int chosen_storage_type = 0;
    int chosen_storage_id = 0;
    std::unique_ptr<Snapshot> os_snapshot;
    // The device os_snapshot was made of, for its removal.
    std::string os_snapshot_device;
    std::vector<OsSnapshot> os_snapshots;
    bool use_snapshot = false;
    std::string snapshot_type;
    int snapshot_size = 10;
    std::string script_before_snapshot_;
    std::string script_after_snapshot_;
    std::string script_error_snapshot_;

private:
    // close_backup's progress, for the clean-up after a termination request.
    bool snapshot_file_packed_ = false;
    bool snapshot_file_reported_ = false;
    // Set once check_operation_directory_ground found the directory sound.
    bool operation_directory_on_root_ground_ = false;
    // A snapshot file unpacked and not yet taken: the file, the meta file
    // found in its directory, and whether the file stays.
    struct unpacked_snapshot {
        std::string file;
        std::string meta_file;
        bool keep_file = true;
    };
    unpacked_snapshot unpacked_snapshot_;

    // The steps of run() per operation (tq_module_driver.cpp).
    [[nodiscard]] unsigned int run_operation();
    [[nodiscard]] unsigned int run_backup();
    [[nodiscard]] unsigned int run_restore();
    [[nodiscard]] unsigned int run_apply_replica();
    [[nodiscard]] unsigned int run_delete();
    [[nodiscard]] unsigned int run_verify();
    // The steps of run_backup().
    [[nodiscard]] exit_status::code check_backup_names() const;
    // The operation directory on root's ground, when the module asks for it
    // (tq_module_ground.cpp); a refusal is logged.
    [[nodiscard]] bool check_operation_directory_ground();
    // False while a module that asks for root's ground has not had its
    // operation directory found sound: nothing there is this run's.
    [[nodiscard]] bool may_act_in_operation_directory() const;
    [[nodiscard]] exit_status::code check_resource_to_back_up();
    [[nodiscard]] unsigned int make_and_close_backup(bool replica);
    // Takes the resource lock when the module allows one backup at a time.
    [[nodiscard]] bool lock_resource(const std::string& key, telvinor::module::resource_file_scoped_lock& scoped);
    // Takes the lock of resource_to_restore() into `lock` for as long as
    // `scoped` lives; false when it is busy or can't be taken (logged).
    [[nodiscard]] bool lock_restored_resource(telvinor::module::resource_file_lock& lock,
                                telvinor::module::resource_file_scoped_lock& scoped);
    // try_lock, then the busy message or the scoped lock's adoption.
    [[nodiscard]] bool adopt_resource_lock(telvinor::module::resource_file_lock& lock, const std::string& key,
                             telvinor::module::resource_file_scoped_lock& scoped);
    // The archive name is one name inside the operation directory (tq_module_snapshot_files.cpp).
    bool is_plain_archive_name() const;
    // Removes this run's snapshot directory, a snapshot file not reported as
    // a result and the unpacked reference snapshot directory.
    void remove_backup_scratch();
    [[nodiscard]] bool load_config_or_log();
    // The resource lock taken, then the configuration loaded: success, or
    // the status of the step that failed.
    [[nodiscard]] exit_status::code lock_and_load_config(const std::string& key,
                                                         telvinor::module::resource_file_scoped_lock& scoped);
    // The task's snapshot file (-M) unpacked, when given or required; with
    // `lock`, the lock of what the restore changes is taken before the
    // client's copy goes (the client daemon retries a busy task with the
    // same file). Success, or the status of the step that failed; a failure
    // is logged and what was unpacked removed.
    [[nodiscard]] exit_status::code unpack_task_snapshot_file(
        bool required, telvinor::module::resource_file_lock* lock = nullptr,
        telvinor::module::resource_file_scoped_lock* scoped = nullptr);

    // unpack_snapshot_file in its two steps (tq_module_snapshot_files.cpp),
    // so that a restore can take its locks in between: the first unpacks the
    // file into reference_snapshot_directory and finds its meta file (a file
    // without one is removed and refused at once), the second removes the
    // client's copy and takes the meta file. Both return a snapshot_step.
    [[nodiscard]] int unpack_snapshot_directory(const std::string& file);
    [[nodiscard]] int take_unpacked_snapshot_file();
    // unpack_snapshot_directory's steps: what the reader is asked, the
    // reader's answer taken (false: refused, stopped or failed, and logged),
    // and the meta file found in what was unpacked.
    tq_snapshot_reader::unpack_request snapshot_unpack_request(const std::string& file, bool client_copy);
    [[nodiscard]] bool take_unpack_result(const std::string& file, const tq_snapshot_reader::unpack_result& result);
    [[nodiscard]] int find_unpacked_meta_file(const std::string& file, bool keep_file);
    void remove_snapshot_file(const std::string& file);
    void report_backup_files(const std::string& result);
    [[nodiscard]] bool report_backup_file_listing(const bool& replica, const std::string& result);
    void remove_backup_directories();

    // A step of client_defined_storage_prepare() (tq_module_storage.cpp).
    [[nodiscard]] bool adapt_operation_to_client_defined_storage();

    // The steps of make_backup_remotely() (tq_module_remote.cpp).
    struct RemoteBackup;
    [[nodiscard]] bool make_remote_backup_commands(RemoteBackup& remote);
    [[nodiscard]] bool make_remote_archiver_command(RemoteBackup& remote);
    void make_remote_host_commands(RemoteBackup& remote) const;
    [[nodiscard]] bool prepare_remote_host(RemoteBackup& remote);
    [[nodiscard]] bool copy_files_to_remote_host(RemoteBackup& remote);
    [[nodiscard]] bool run_remote_archiver(const RemoteBackup& remote);
    [[nodiscard]] bool fetch_remote_meta(RemoteBackup& remote);
};

// A backslash before each shell special character (in place).
void shield_string_for_command(std::string& value);

// Splits "a.b.c.d" into version "a.b", third "c" and fourth "d".
[[nodiscard]] int split_full_version(const std::string& full, std::string& version, std::string& third, std::string& fourth);

// Called by a program's main once run() has returned, before the module goes:
// a late termination or pause request must not turn the finished task's
// result into a kill or a stop once the default signal handling is back.
void block_late_signals() noexcept;
