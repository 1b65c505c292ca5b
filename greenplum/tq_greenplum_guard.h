#pragma once
// The backup directory on the master host, taken back from gpadmin.
//
// Root acts in that folder only through one of these handles, and only the
// take-back (TqModuleGreenPlum::take_back_backup_dir and
// take_back_for_removal) makes one. A handle holds the descriptor of the
// folder that the take-back's walk locked; every act runs as an *at call
// relative to it, on a name the handle splits itself: an absolute name or
// one holding ".." is refused. The hand-over to gpadmin takes the handle by
// value: after it, root has nothing left to act through.
//
// Each act answers true, or false with the reason in `error`. An act that
// goes over what gpadmin filled (a removal, a listing) stops between entries
// on a termination request, which it then serves.

#include <sys/types.h>

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "foundation/tq_utils_common.h"

class TqModuleGreenPlum;

namespace tq_greenplum_guard {

// Whether an NFSv4 access list (the XDR value of "system.nfs4_acl") grants
// more than owner and mode say: an entry for anyone but OWNER@, GROUP@ and
// EVERYONE@, one that what is made in the folder inherits, or write for
// GROUP@ or EVERYONE@. A value that can't be read grants more.
[[nodiscard]] bool nfs4_list_grants_more(const std::string& xdr);

} // namespace tq_greenplum_guard

// A plain file of a taken-back folder, read through the descriptor the
// handle opened.
class taken_back_file : public std::istream {
public:
    taken_back_file();
    ~taken_back_file() override;
    taken_back_file(const taken_back_file&) = delete;
    taken_back_file& operator=(const taken_back_file&) = delete;

private:
    friend class taken_back_dir;
    class buffer;
    void hold(tq_utils_common::unique_fd fd);

    std::unique_ptr<buffer> buffer_;
};

// Every folder in it is root's and clean (root:root, no access list, no
// set-gid, nobody else may write); a plain file is root's or gpadmin's, and a
// root file lies only in a folder that was clean before the walk. It holds no
// link and no special file. Folders it makes are clean from birth.
class taken_back_dir {
public:
    taken_back_dir(taken_back_dir&&) noexcept = default;
    taken_back_dir& operator=(taken_back_dir&&) noexcept = default;
    taken_back_dir(const taken_back_dir&) = delete;
    taken_back_dir& operator=(const taken_back_dir&) = delete;

    // The folder's name, for messages and for the tools run as gpadmin.
    const std::string& path() const { return path_; }
    // The folder is there (it may be missing until make_folders makes it).
    bool exists() const { return dir_.get() >= 0; }

    // Makes the folder `name` and the missing ones on the way to it (the
    // backup directory and the folders above it included), each root's with
    // mode 0755; `made` is the topmost one made, empty when none was.
    [[nodiscard]] bool make_folders(const std::string& name, std::string& made, std::string& error);
    // A plain file from outside (a folder only root can change) copied in as
    // a new file of root's, mode 0644, in place of one of that name.
    [[nodiscard]] bool copy_in(const std::string& from, const std::string& name, std::string& error) const;
    // A plain file of the folder copied out to a new file of root's, mode
    // 0644, in place of one of that name (a folder only root can change).
    // A file of more than `limit` bytes is refused, also one that grows
    // past it during the copy: no more than `limit` bytes are ever written,
    // and a failed copy leaves no target.
    [[nodiscard]] bool copy_out(const std::string& name, const std::string& to, std::uintmax_t limit,
                                std::string& error) const;
    // Something of that name is there (not followed).
    [[nodiscard]] bool holds(const std::string& name) const;
    [[nodiscard]] bool is_file(const std::string& name) const;
    [[nodiscard]] bool read(const std::string& name, taken_back_file& file, std::string& error) const;
    // The names of the entries of the folder `name` that hold `part`, in the
    // file system's order.
    [[nodiscard]] bool entries_named(const std::string& name, const std::string& part, std::vector<std::string>& found,
                                     std::string& error) const;
    // `name` and everything in it; nothing there is no failure.
    [[nodiscard]] bool remove(const std::string& name, std::string& error) const;

private:
    friend class TqModuleGreenPlum;
    friend class removable_dir;
    [[nodiscard]] bool make_missing(std::string& made, std::string& error);
    // `name` split into its names below the folder; false with the refusal in
    // `error` for an absolute name, one holding "..", or (unless `may_be_top`)
    // the folder itself.
    [[nodiscard]] bool split_name(const std::string& name, bool may_be_top, std::vector<std::string>& parts,
                                  std::string& error) const;
    // The folder reached through the first `count` names of `parts`; false
    // with the reason in `error`, and ENOENT while the folder is missing.
    [[nodiscard]] bool open_through(const std::vector<std::string>& parts, std::size_t count,
                                    tq_utils_common::unique_fd& folder, std::string& error) const;
    taken_back_dir(std::string path, tq_utils_common::unique_fd above, std::vector<std::string> missing,
                   tq_utils_common::unique_fd dir)
        : path_(std::move(path)), above_(std::move(above)), missing_(std::move(missing)), dir_(std::move(dir))
    {
    }

    std::string path_;
    // The nearest folder above that is there: the parent while the folder
    // exists; then the names from it down to the folder that are missing.
    tq_utils_common::unique_fd above_;
    std::vector<std::string> missing_;
    tq_utils_common::unique_fd dir_;
};

// The handle held, leaving `held` empty: no moved-from handle stays behind
// once it is handed over.
inline taken_back_dir handed(std::optional<taken_back_dir>& held)
{
    taken_back_dir dir(std::move(*held));
    held.reset();
    return dir;
}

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
    friend class TqModuleGreenPlum;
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

// What a run knows of a record's backup directory and made for it, on the
// master ("localhost") and on the segment hosts.
class backup_dir_state {
public:
    // The layout check found it holding only a backup's layout, or missing,
    // on every host: only then may clean-up remove it.
    bool checked() const { return checked_; }
    void set_checked() { checked_ = true; }
    void note_missing_on(const std::string& host) { missing_on_.insert(host); }
    bool missing_on(const std::string& host) const { return missing_on_.count(host) != 0; }

    // Records `made` when it lies above the backup directory dir: it goes
    // with the backup directory, as far as nobody else has used it since.
    void note_made_above(const std::string& host, const std::string& dir, const std::string& made);
    // The topmost folder made above the backup directory on host and not
    // yet removed, empty when none was.
    std::string made_above(const std::string& host) const;
    void forget_made_above(const std::string& host) { made_above_.erase(host); }
    // The run made that folder above the backup directory on the master.
    bool made_above_on_master(const std::string& folder) const { return made_on_master_.count(folder) != 0; }

    // What a restore made: the topmost folder on the master, and (host,
    // folder) of what it made or filled on the segment hosts.
    void note_restore_made_on_master(const std::string& made) { restore_made_on_master_ = made; }
    std::string take_restore_made_on_master() { return std::exchange(restore_made_on_master_, std::string()); }
    void note_restore_made_on_segment(const std::string& host, const std::string& made)
    {
        restore_made_on_segments_.emplace_back(host, made);
    }
    std::vector<std::pair<std::string, std::string>> take_restore_made_on_segments()
    {
        return std::exchange(restore_made_on_segments_, {});
    }
    // Once the backup directory is gone everywhere, nothing the run made is
    // left to remove.
    void forget_made();

private:
    bool checked_ = false;
    std::set<std::string> missing_on_;
    std::map<std::string, std::string> made_above_;
    std::set<std::string> made_on_master_;
    std::string restore_made_on_master_;
    std::vector<std::pair<std::string, std::string>> restore_made_on_segments_;
};
