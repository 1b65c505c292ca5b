#pragma once
// Acts on folders and files through descriptors: each names an entry
// relative to a folder it holds open, never follows a link on the way and
// never waits on what it opens. Where gpadmin can write, a name that was
// checked may lead elsewhere a moment later; a descriptor does not.
//
// Every function answers true, or false with errno set.

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/tq_utils_common.h"

namespace tq_descriptors {

using tq_utils_common::unique_fd;

// A folder is never followed through a link nor waited on.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Asked between the entries of a loop whose length someone else picks;
// false stops it there. An empty one never stops.
using go_on_test = std::function<bool()>;

[[nodiscard]] bool duplicate(int fd, unique_fd& out);

// The folder `name` below `at`; ELOOP or ENOTDIR when it is no folder.
[[nodiscard]] bool open_folder_at(int at, const std::string& name, unique_fd& out);

// The folder reached through the first `count` names below `top`;
// `reached` counts the names opened, for the name of a failure.
[[nodiscard]] bool open_folder_below(int top, const std::vector<std::string>& names, std::size_t count,
                                     unique_fd& out, std::size_t& reached);

// Both POSIX access lists off; a file system without lists has none.
[[nodiscard]] bool remove_access_lists(int fd);

// A folder the caller has just made is made its alone, whatever the folder
// above hands down: its user and group (root:root for root), no access
// list, and `mode`, never what the umask left, without set-gid.
[[nodiscard]] bool settle_folder(int fd, mode_t mode);

// The new folder `name` below `at`, made clean from birth: made 0700,
// opened without following, compared with what was made, then settled to
// `mode`. EEXIST when something of that name is there; ESTALE when the name
// no longer leads to the folder made, or it is not the caller's.
[[nodiscard]] bool make_new_folder_at(int at, const std::string& name, mode_t mode, unique_fd& out);

// As make_new_folder_at, but a folder that is there already is opened as
// it is (`made` false).
[[nodiscard]] bool make_folder_at(int at, const std::string& name, mode_t mode, unique_fd& out, bool& made);

// The folder `name` below `at` as the file-system user in force makes it
// (no owner given): made 0700, opened without following, compared with what
// was made, then given `mode`. A folder that is there already is opened as
// it is (`made` false).
[[nodiscard]] bool make_folder_as_user_at(int at, const std::string& name, mode_t mode, unique_fd& out, bool& made);

// A folder the caller made by name (mkdtemp) opened and settled to `mode`;
// ESTALE when it is not the caller's.
[[nodiscard]] bool adopt_folder_at(int at, const std::string& name, mode_t mode, unique_fd& out);

// The names of a folder's entries, "." and ".." aside, in the file system's
// order. `go_on` is asked before each entry; a stop answers false with
// `stopped` set.
[[nodiscard]] bool list_folder(int fd, std::vector<std::string>& names, const go_on_test& go_on, bool& stopped);

// How a tree is removed.
struct tree_removal {
    // The depth of what is removed, as the caller counts; a folder deeper
    // than `max_depth` is not emptied.
    std::size_t depth = 0;
    std::size_t max_depth = SIZE_MAX;
    go_on_test go_on;
};

// Where a removal failed: the names from what was removed down to the
// entry, and the step.
struct tree_failure {
    enum class step { none, look, open, list, remove, too_deep, stopped };
    step what = step::none;
    int error = 0;
    std::vector<std::string> where;
};

// `name` below `parent` and everything in it; nothing there is no failure.
// Nothing is followed, a link or special file is unlinked unopened. A few
// dozen descriptors are held at once, however deep the tree.
[[nodiscard]] bool remove_tree_at(int parent, const std::string& name, const tree_removal& how,
                                  tree_failure& failed);

// Everything in the folder open at fd, as remove_tree_at.
[[nodiscard]] bool clear_folder(int fd, const tree_removal& how, tree_failure& failed);

// A plain file below `at` opened to be read, without following a link,
// without waiting on a FIFO or on a lease (EWOULDBLOCK); EINVAL for what is
// no plain file.
[[nodiscard]] bool open_plain_file_at(int at, const std::string& name, unique_fd& out);

// The plain file at path, as open_plain_file_at opens it.
[[nodiscard]] bool open_plain_file(const std::string& path, unique_fd& out);

// A new file `name` below `folder`, never one that was there, with `mode`
// given after it is made.
[[nodiscard]] bool create_file_at(int folder, const std::string& name, mode_t mode, unique_fd& out);

// Which side of a copy failed.
enum class copy_failure { none, reading, writing, too_large };

// Everything `in` holds written to `out`, never more than `limit` bytes: a
// file that holds more, or grows past it while it is read, fails the copy
// there (too_large).
[[nodiscard]] bool copy_bounded(int in, int out, std::uintmax_t limit, copy_failure& failed);

} // namespace tq_descriptors
