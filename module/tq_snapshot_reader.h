#pragma once
// A snapshot file comes from outside and root unpacks it: the archive is
// read here and each member written by this code, so what is checked is
// what is written. Only plain files (0600) and folders (0700) of root's are
// made, never the archive's owners, modes, links or devices.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tq_snapshot_reader {

// What a snapshot file may unpack to, counted on the bytes written.
struct snapshot_limits {
    std::uintmax_t member_bytes;  // one plain file, holes included
    std::uintmax_t total_bytes;   // all plain files together
    std::size_t members;          // entries, folders included
};

// A snapshot holds the archiver's meta file, greenplum.snap (read only up to
// 16 MiB) and gpbackup's toc and config yaml files, the toc taking a few
// hundred bytes per table: a database of a million tables stays well inside
// these, and a file of these sizes is no longer a small snapshot file.
inline constexpr snapshot_limits kSnapshotLimits{256u * 1024 * 1024, 512u * 1024 * 1024, 1000};

// Opens the snapshot file for reading, without following a link or waiting
// on a FIFO; -1 and the reason in `problem` when it is not a plain file.
[[nodiscard]] int open_snapshot_file(const std::string& file, std::string& problem);

// Makes the folder `path` (its parent must exist) for root alone and opens
// it; -1 and the reason in `problem` when it exists already or is not what
// was made.
[[nodiscard]] int make_unpack_folder(const std::string& path, std::string& problem);

// Opens a folder made for root alone (by mkdtemp); -1 and the reason in
// `problem` when it is anything else.
[[nodiscard]] int open_unpack_folder(const std::string& path, std::string& problem);

// Unpacks the gzip tar read from `file_fd` into the empty folder open at
// `folder_fd`. Empty when every member was written; otherwise the first
// reason the file is refused, and the run stopped there (what was written
// stays for the caller to remove). Neither descriptor is closed.
[[nodiscard]] std::string unpack_snapshot_archive(int file_fd, int folder_fd,
                                                  const snapshot_limits& limits = kSnapshotLimits);

// A member's name as a message shows it: in double quotes, with C escapes
// for quotes, backslashes and bytes that are not printable ASCII.
std::string shown_name(const std::string& name);

} // namespace tq_snapshot_reader
