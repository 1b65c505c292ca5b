#pragma once
// The backup directory on the master host, taken back from gpadmin.
//
// Root acts in that folder only through one of these handles, and only the
// take-back (TqModuleGreenPlum::take_back_backup_dir and
// take_back_for_removal) makes one. The hand-over to gpadmin consumes the
// handle: after it, root has nothing left to act through.

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

class TqModuleGreenPlum;

// Everything in the folder is root's, nobody else may write there or holds
// an access list, and it holds only folders and single-link plain files.
// Paths given to the acts must lie in the folder; one outside it is thrown
// as std::logic_error. File-system errors are thrown as
// boost::filesystem::filesystem_error.
class taken_back_dir {
public:
    taken_back_dir(taken_back_dir&&) noexcept = default;
    taken_back_dir& operator=(taken_back_dir&&) noexcept = default;
    taken_back_dir(const taken_back_dir&) = delete;
    taken_back_dir& operator=(const taken_back_dir&) = delete;

    const std::string& path() const { return path_; }

    // Makes dir and the missing folders on the way to it (the folder itself
    // included); the topmost one made, empty when dir existed.
    std::string make_folders(const std::string& dir) const;
    // A plain file from outside copied in, replacing one of that name with a
    // new file of root's; false with the reason in `error`.
    [[nodiscard]] bool copy_in(const std::string& from, const std::string& to, std::string& error) const;
    // A plain file of the folder copied out, as copy_in does.
    [[nodiscard]] bool copy_out(const std::string& from, const std::string& to, std::string& error) const;
    [[nodiscard]] bool is_file(const std::string& file) const;
    std::ifstream read(const std::string& file) const;
    // The entries of dir whose names hold `part`, in the file system's order.
    std::vector<boost::filesystem::path> entries_named(const std::string& dir, const std::string& part) const;
    // target and everything in it.
    void remove(const std::string& target) const;

private:
    friend class TqModuleGreenPlum;
    explicit taken_back_dir(std::string path) : path_(std::move(path)) {}
    // path, once it is known to lie in the folder.
    const std::string& inside(const std::string& path) const;

    std::string path_;
};

// Taken back only to remove target (the folder, something in it, or a folder
// above it that this run made on the way to it): gpadmin can change nothing
// there any more, and the way from the folder down to target holds no link.
class removable_dir {
public:
    removable_dir(removable_dir&&) noexcept = default;
    removable_dir& operator=(removable_dir&&) noexcept = default;
    removable_dir(const removable_dir&) = delete;
    removable_dir& operator=(const removable_dir&) = delete;

    // target and everything in it; for a folder above the backup
    // directory, the backup directory and then the folders from its parent
    // up to target that are empty. A file-system error is thrown, or set in
    // ec.
    void remove() const;
    void remove(boost::system::error_code& ec) const;
    // The entries of target whose names hold `part`, and everything in them;
    // a file-system error is thrown.
    void remove_entries_named(const std::string& part) const;

private:
    friend class TqModuleGreenPlum;
    removable_dir(std::string path, std::string target) : path_(std::move(path)), target_(std::move(target)) {}

    std::string path_;
    std::string target_;
};

// Makes the folder `name` in dir (when missing), owned like dir, so that
// gpadmin's rsync may write into it while dir is gpadmin's. A link or a
// folder of another user in its place is refused. False with the reason in
// `error`.
[[nodiscard]] bool make_folder_owned_like_parent(const std::string& dir, const std::string& name, std::string& error);
