#pragma once
// The exit statuses of a module program, which the client daemon reads.
// Where one code carries several meanings, each meaning has its own name.

namespace exit_status {

enum code : int {
    success = 0,                       // done, or "yes" to a query
    no_operation = 1,                  // no operation asked (also after -h)
    upgrade_failed = 1,                // the configuration upgrade failed
    busy = 2,                          // the resource lock is held by another process or can't be taken
    config_not_loaded = 2,             // the module configuration can't be loaded
    no_resource = 2,                   // the resource to back up doesn't exist
    unpack_failed = 2,                 // a snapshot file can't be unpacked
    client_not_usable = 2,             // the module can't work on this client (client check, listings)
    type_not_supported = 3,            // "no" to a backup type
    no_operation_directory = 4,        // a backup without an operation directory
    no_archive_name = 5,               // a backup without a usable archive name
    backup_failed = 6,                 // a backup, backup list or create-replica failed
    restore_failed = 7,                // a restore, its restore directory or apply-replica failed
    local_restriction = 11,            // the resource is on the local restriction list
    storage_failed = 12,               // client-defined storage: list not parsed, delete or verify failed
    unexpected_exception = 13,         // an exception ended the operation
    wrong_options = 14,                // a wrong combination of options, an empty deletion list
    autonomous_not_supported = 14,     // "no" to autonomous mode
    esign_not_needed = 14,             // "no" to the e-signature question
    dedup_not_supported = 15,          // "no" to deduplication
    archiving_not_supported = 16,      // "no" to archiving
    terminated = 17,                   // ended by a termination request
    completeness_not_guaranteed = 100, // done, but the data may be incomplete or inconsistent
};

} // namespace exit_status

// What the snapshot-file steps (unpack_snapshot_file, pack_snapshot_file and
// their parts) return to the driver, which chooses the exit status.
namespace snapshot_step {

enum code : int {
    done = 0,
    failed = 12,
};

} // namespace snapshot_step

// What a module's clean-up after a backup returns to its caller, which
// answers the framework with a bool.
namespace clean_up_step {

enum code : int {
    done = 0,
    kept = 12,              // a host keeps what the backup made there
    filesystem_error = 19,  // a file-system error stopped it
    exception = 20,         // another exception stopped it
};

} // namespace clean_up_step
