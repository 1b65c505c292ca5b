#pragma once
// A snapshot file comes from outside and root unpacks it: the file is taken
// only in the shape `tar czf` makes (one gzip member, checked to its
// trailer and no longer than its tar could take, around a tar of plain
// files and folders), read here and each member written by this code, so
// what is checked is what is written. Only plain files (0600) and folders
// (0700) of root's are made, never the archive's owners, modes, links,
// devices or holes, and every bound counts what is made or read, never
// what the archive declares.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tq_snapshot_reader {

// What a snapshot file may unpack to, counted on what is written.
struct snapshot_limits {
    std::uintmax_t member_bytes;  // one plain file
    std::uintmax_t total_bytes;   // all plain files together
    std::size_t entries;          // members, and the folders their names imply
};

// What libarchive may read for one member's headers, what it holds already
// of the blocks it was handed included: a name of a path's length and its
// pax records take a few kilobytes; a sparse map or a chain of special
// headers that would have libarchive allocate more is refused.
inline constexpr std::size_t kHeaderBudget = 256 * 1024;

struct unpack_request {
    std::string file;  // the snapshot file
    // The folder to make and unpack into; its parent must exist. With
    // `fresh`, the beginning of a new name that mkdtemp completes.
    std::string folder;
    bool fresh = false;
    // With `fresh`: a name the folder must not take (tried again).
    std::string avoided;
    snapshot_limits limits{};
    // Called with the folder's name once it is made, before anything is
    // written into it.
    std::function<void(const std::string&)> folder_made;
    // Asked before each block read of the file and between blocks of the
    // tar; false stops the unpack there (a termination request), and what
    // was written is removed. A pause may be served inside.
    std::function<bool()> go_on;
};

struct unpack_result {
    enum class outcome {
        unpacked,  // every member written into `folder`
        refused,   // the file is no snapshot file to take: `problem` says why
        failed,    // no folder could be made or opened: `problem` says why
        stopped,   // go_on said stop
    };
    outcome status = outcome::failed;
    std::string folder;   // the folder made; removed again unless unpacked
    std::string problem;
};

// Opens the snapshot file without following a link or waiting on a FIFO,
// makes the folder for root alone and writes the file's members into it.
// Unless every member was written, nothing of the folder stays. The file
// itself is never changed.
[[nodiscard]] unpack_result unpack_snapshot_file(const unpack_request& request);

// A member's name as a message shows it: in double quotes, with C escapes
// for quotes, backslashes and bytes that are not printable ASCII, cut after
// 200 bytes.
std::string shown_name(const std::string& name);

} // namespace tq_snapshot_reader
