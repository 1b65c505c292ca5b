#pragma once
// Root's handles on a backup directory taken back from gpadmin.
//
// Only the take-back (backup_directory) makes one. A handle holds the
// descriptor of the folder that the take-back's walk locked; every act runs
// as an *at call relative to it, on a name the handle splits itself: an
// absolute name or one holding ".." is refused. What lies outside the folder
// comes in and goes out through descriptors the caller opened on root's
// ground. The hand-over to gpadmin consumes the handle: a handle moved from
// refuses every act.
//
// Each act answers true, or false with the reason in `error`. An act that
// goes over what gpadmin filled (a removal, a listing) stops between entries
// on a termination request, which it then serves.

#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "foundation/tq_utils_common.h"

class backup_directory;

// A plain file outside the backup directory, opened by the caller on root's
// ground, and its path for messages.
struct outside_file {
    tq_utils_common::unique_fd fd;
    std::string path;
};

// The plain file at path (not through a link, not a FIFO), on root's
// ground; false with "can't read <path>: <reason>" in `error`.
[[nodiscard]] bool open_outside_file(const std::string& path, outside_file& file, std::string& error);

// A place outside the backup directory: a folder the caller opened on
// root's ground, a name in it, and the path for messages.
struct outside_place {
    int folder;
    std::string name;
    std::string path;
};

// A plain file of a taken-back folder, read through the descriptor the
// handle opened, never past the limit it was opened with. Each block read
// asks whether to go on: a termination request is served there. The stream
// ends early when the file can't be read, holds more than the limit or the
// reading is stopped, and cut_short() tells so.
class taken_back_file : public std::istream {
public:
    taken_back_file();
    ~taken_back_file() override;
    taken_back_file(const taken_back_file&) = delete;
    taken_back_file& operator=(const taken_back_file&) = delete;

    // The stream ended before the file did: it could not be read, it holds
    // more than the limit, or a termination request stopped the reading.
    [[nodiscard]] bool cut_short() const;

private:
    friend class taken_back_dir;
    class buffer;
    void hold(tq_utils_common::unique_fd fd, std::uintmax_t limit);

    std::unique_ptr<buffer> buffer_;
};

// Every folder in it is root's and clean (root:root, no access list, no
// set-gid, nobody else may write); a plain file is root's or gpadmin's, and a
// root file lies only in a folder that was clean before the walk. It holds no
// link and no special file. Folders it makes are clean from birth.
class taken_back_dir {
public:
    taken_back_dir(taken_back_dir&& other) noexcept;
    taken_back_dir& operator=(taken_back_dir&& other) noexcept;
    taken_back_dir(const taken_back_dir&) = delete;
    taken_back_dir& operator=(const taken_back_dir&) = delete;
    ~taken_back_dir() = default;

    // The folder's name, for messages and for the tools run as gpadmin.
    const std::string& path() const { return path_; }
    // The folder is there (it may be missing until make_folders makes it).
    bool exists() const { return dir_.get() >= 0; }

    // Makes the folder `name` and the missing ones on the way to it (the
    // backup directory and the folders above it included), each root's with
    // mode 0755; `made` is the topmost one made, empty when none was.
    [[nodiscard]] bool make_folders(const std::string& name, std::string& made, std::string& error);
    // A plain file from outside copied in as a new file of root's, mode
    // 0644, in place of one of that name.
    [[nodiscard]] bool copy_in(const outside_file& from, const std::string& name, std::string& error) const;
    // A plain file of the folder copied out to a new file of root's, mode
    // 0644, in place of one of that name. A file of more than `limit` bytes
    // is refused, also one that grows past it during the copy: no more than
    // `limit` bytes are ever written, and a failed copy leaves no target.
    [[nodiscard]] bool copy_out(const std::string& name, const outside_place& to, std::uintmax_t limit,
                                std::string& error) const;
    // Something of that name is there (not followed).
    [[nodiscard]] bool holds(const std::string& name) const;
    [[nodiscard]] bool is_file(const std::string& name) const;
    // A plain file of the folder to be read, at most `limit` bytes of it
    // (a larger file is refused here, one that grows past it ends the
    // stream without whole()).
    [[nodiscard]] bool read(const std::string& name, std::uintmax_t limit, taken_back_file& file,
                            std::string& error) const;
    // The names of the entries of the folder `name` that hold `part`, in the
    // file system's order.
    [[nodiscard]] bool entries_named(const std::string& name, const std::string& part, std::vector<std::string>& found,
                                     std::string& error) const;
    // `name` and everything in it; nothing there is no failure.
    [[nodiscard]] bool remove(const std::string& name, std::string& error) const;

private:
    friend class backup_directory;
    friend class removable_dir;

    // A name below the folder, split, and the folder that holds its last
    // name.
    struct located {
        std::vector<std::string> parts;
        tq_utils_common::unique_fd folder;
        std::string path;  // the name's own path
    };

    taken_back_dir(std::string path, tq_utils_common::unique_fd above, std::vector<std::string> missing,
                   tq_utils_common::unique_fd dir)
        : path_(std::move(path)), above_(std::move(above)), missing_(std::move(missing)), dir_(std::move(dir))
    {
    }

    // `name` split (refused when absolute, holding "..", or, unless
    // `may_be_top`, the folder itself) and the folder that holds its last
    // name opened (ENOENT while the folder is missing).
    [[nodiscard]] bool locate(const std::string& name, bool may_be_top, located& at, std::string& error) const;
    [[nodiscard]] bool make_missing(std::string& made, std::string& error);
    // The names in the folder `at` named (a stop between entries is served).
    [[nodiscard]] static bool list_names(const located& at, std::vector<std::string>& names, std::string& error);

    std::string path_;
    // The nearest folder above that is there: the parent while the folder
    // exists; then the names from it down to the folder that are missing.
    tq_utils_common::unique_fd above_;
    std::vector<std::string> missing_;
    tq_utils_common::unique_fd dir_;
    // Handed over, or moved from: nothing to act through.
    bool spent_ = false;
};

// Taken back only to remove target: the backup directory, something in it,
// or a folder above it that this run made on the way to it. gpadmin can
// change nothing there any more.
class removable_dir {
public:
    removable_dir(removable_dir&&) noexcept = default;
    removable_dir& operator=(removable_dir&&) noexcept = default;
    removable_dir(const removable_dir&) = delete;
    removable_dir& operator=(const removable_dir&) = delete;

    // target and everything in it; for a folder above the backup directory,
    // the backup directory and then the folders from its parent up to target
    // that are empty.
    [[nodiscard]] bool remove(std::string& error) const;
    // The entries of target whose names hold `part`, and everything in them.
    [[nodiscard]] bool remove_entries_named(const std::string& part, std::string& error) const;

private:
    friend class backup_directory;
    [[nodiscard]] bool remove_made_above(const std::string& stop, const std::string& top, std::string& error) const;
    removable_dir(taken_back_dir dir, std::string target, std::vector<std::string> inside)
        : dir_(std::move(dir)), target_(std::move(target)), inside_(std::move(inside))
    {
    }

    taken_back_dir dir_;
    std::string target_;
    // The names from the backup directory down to target, when it lies in it.
    std::vector<std::string> inside_;
};
