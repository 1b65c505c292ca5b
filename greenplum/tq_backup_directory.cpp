// The backup directory as one object: the layout check, the take-back and
// the hand-over on the master, and its removal on every host.

#include "greenplum/tq_backup_directory.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "foundation/tq_descriptors.h"
#include "foundation/tq_file_errors.h"
#include "foundation/tq_paths.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_root_ground.h"
#include "greenplum/tq_greenplum_filter_file.h"
#include "greenplum/tq_greenplum_parsers.h"
#include "greenplum/tq_greenplum_shell.h"
#include "greenplum/tq_greenplum_walk.h"
#include "module/tq_modules_common.h"

namespace {

using tq_greenplum_walk::failure;
using tq_greenplum_walk::quoted;
using tq_greenplum_walk::served;
using tq_greenplum_walk::walk_end;
using tq_greenplum_walk::walk_use;
using tq_greenplum_shell::shown_path;
using tq_paths::collapse_slashes;
using tq_paths::lies_below;
using tq_utils_common::unique_fd;

} // namespace

// Judges the folders above the backup directory before anything else is done with it: a problem in
// the parent or above it logs an error and yields no object, otherwise the object remembers the
// deepest folder that exists on the way, its path and the chain of names from there down to B.
std::optional<backup_directory> backup_directory::on_ground(const char* sig, const std::string& path,
                                                            backup_dir_hosts& hosts)
{
    const std::string parent = boost::filesystem::path(path).parent_path().string();
    telvinor::root_ground ground;
    const std::string problem = telvinor::root_ground_problem(parent, &ground);
    if (!problem.empty()) {
        TqLogStream(TqLogLvl::Error) << sig << ": unsafe folder " << shown_path(parent)
                                     << " above the backup directory " << shown_path(path) << ": "
                                     << telvinor::shown_text(problem) << std::endl;
        return std::nullopt;
    }
    // The names run from below the existing ground down to B itself, which is always last; e.g. if
    // ground.path is /data and ground.missing is {gp}, a path /data/gp/arch1 gives names {gp,
    // arch1}.
    std::vector<std::string> names = std::move(ground.missing);
    names.push_back(tq_paths::name_of(collapse_slashes(path)));
    return backup_directory(path, hosts, std::move(ground.folder), ground.path, std::move(names));
}

// ---- what the run knows of it ----

bool backup_directory::check_layout(const char* sig, const std::list<gp_segment>& segments)
{
    // Once for each host, however often a list names it.
    std::vector<std::string> places{"localhost"};
    // The master is always first under the name localhost, so a segment list that also names
    // localhost does not get it checked twice.
    for (const auto& host : distinct_hosts(segments)) {
        if (host != "localhost")
            places.push_back(host);
    }
    const std::string shown_dir = telvinor::shown_value(path_, '\'');
    for (const auto& host : places) {
        const std::string where = host == "localhost" ? "the master host" : "segment host " + host;
        std::string listing;
        if (hosts_->list_backup_dir(host, path_, listing) != 0) {
            TqLogStream(TqLogLvl::Error) << sig << ": the backup directory " << shown_dir << " on " << where
                                         << " could not be checked" << std::endl;
            return false;
        }
        // An empty listing marks B as absent on that host; remove_restore_leftovers later removes
        // all of B there, not only what the restore made in it.
        if (listing.empty())
            missing_on_.insert(host);
        // The empty listing still goes through the layout check, and the first host that fails
        // ends the loop, so later hosts are neither checked nor noted as missing.
        const std::string problem = tq_greenplum_parse::backup_layout_problem(listing);
        if (!problem.empty()) {
            TqLogStream(TqLogLvl::Error) << sig << ": the backup directory " << shown_dir << " on " << where
                                         << " is not a backup of this program: " << problem << std::endl;
            return false;
        }
    }
    return true;
}

void backup_directory::note_made(const std::string& host, const std::string& made)
{
    // Only a folder that B lies below is kept, so a recorded folder is always B or one of its
    // ancestors, never something inside B.
    if (made.empty() || !lies_below(path_, made))
        return;
    // One entry per host: a later call for the same host replaces the earlier folder.
    made_above_[host] = made;
    if (host == "localhost")
        made_on_master_.insert(collapse_slashes(made));
}

void backup_directory::note_restore_made(const std::string& host, const std::string& made)
{
    // The master keeps only its latest restore folder, while segment hosts accumulate every one,
    // duplicates included; remove_restore_leftovers removes duplicates later.
    if (host == "localhost")
        restore_made_on_master_ = made;
    else
        restore_made_on_segments_.emplace_back(host, made);
    note_made(host, made);
}

void backup_directory::forget_made()
{
    // forget_made leaves made_on_master_ and missing_on_ as they are, so removals may still climb
    // to master folders made earlier in the run.
    restore_made_on_master_.clear();
    restore_made_on_segments_.clear();
    made_above_.clear();
}

std::string backup_directory::made_above(const std::string& host) const
{
    const auto found = made_above_.find(host);
    return found == made_above_.end() ? std::string() : found->second;
}

// ---- who holds it on the master ----

bool backup_directory::open(unique_fd& above, std::vector<std::string>& missing, unique_fd& opened,
                            std::string& problem) const
{
    // On success, either opened holds B and missing is empty, or opened stays unset and missing
    // lists the names from the first absent folder down to B; above always ends as the deepest
    // folder that was opened.
    missing.clear();
    std::string path = ground_path_;
    if (!tq_descriptors::duplicate(ground_.get(), above)) {
        problem = failure(path);
        return false;
    }
    // Every name but the last is an intermediate folder; each step replaces above with the folder
    // just opened, so relative opens never go back through a path.
    for (std::size_t i = 0; i + 1 < names_.size(); ++i) {
        path = tq_paths::joined(path, names_[i]);
        unique_fd next;
        if (tq_descriptors::open_folder_at(above.get(), names_[i], next)) {
            above = std::move(next);
            continue;
        }
        if (errno != ENOENT) {
            problem = failure(path);
            return false;
        }
        // A missing intermediate is not an error: e.g. names {gp, arch1} with gp absent gives
        // missing {gp, arch1} and leaves above on the ground folder.
        missing.assign(names_.begin() + static_cast<std::ptrdiff_t>(i), names_.end());
        return true;
    }
    if (tq_descriptors::open_folder_at(above.get(), names_.back(), opened))
        return true;
    if (errno == ENOENT) {
        missing.push_back(names_.back());
        return true;
    }
    // A link or non-folder at B's place is reported as not a folder, any other error by its errno
    // text.
    problem = errno == ELOOP || errno == ENOTDIR ? quoted(path_) + " is not a folder" : failure(path_);
    return false;
}

taken_back_dir* backup_directory::take_back(const char* sig)
{
    std::string problem;
    walk_end end = walk_end::refused;
    // When a handle is already held, it is walked again through the folder that is still open; a
    // handle whose folder no longer exists passes without a walk.
    if (auto* held = std::get_if<taken_back_dir>(&custody_)) {
        // Root holds it already: the walk looks again at what was done in it.
        end = held->exists() ? tq_greenplum_walk::walk(held->dir_.get(), path_, walk_use::act, problem)
                             : walk_end::passed;
        if (end == walk_end::passed)
            return held;
        // A held handle that no longer passes is dropped, so custody falls back to gpadmin before
        // the error is logged.
        custody_ = gpadmins{};
    } else {
        unique_fd above;
        std::vector<std::string> missing;
        unique_fd opened;
        if (open(above, missing, opened, problem)) {
            // An absent B passes without a walk: nothing below it can belong to anyone else yet.
            end = opened.get() < 0 ? walk_end::passed
                                   : tq_greenplum_walk::walk(opened.get(), path_, walk_use::act, problem);
            if (end == walk_end::passed) {
                // The pointer returned here points into custody_, so it stays valid only until
                // custody_ is assigned again, e.g. by hand_over or a removal.
                custody_ = taken_back_dir(path_, std::move(above), std::move(missing), std::move(opened));
                return &std::get<taken_back_dir>(custody_);
            }
        }
    }
    static_cast<void>(served(false, end == walk_end::stopped));
    TqLogStream(TqLogLvl::Error) << sig << ": the backup directory " << shown_path(path_) << " "
                                 << tq_greenplum_walk::not_taken_back(end, problem) << std::endl;
    return nullptr;
}

taken_back_dir* backup_directory::taken() { return std::get_if<taken_back_dir>(&custody_); }

bool backup_directory::hand_over(const char* sig)
{
    auto* held = std::get_if<taken_back_dir>(&custody_);
    if (held == nullptr)
        return true;
    // The handle is moved out before custody_ is reset, so the object is gpadmin's again even when
    // the hand-over below fails.
    taken_back_dir dir(std::move(*held));
    custody_ = gpadmins{};
    return hand_over_handle(sig, std::move(dir));
}

bool backup_directory::hand_over_handle(const char* sig, taken_back_dir dir)
{
    // A directory that was absent at the take-back and is still not made is handed over as a
    // success, with nothing to chown.
    if (!dir.exists())
        return true;
    // The full check, over the locked tree: what root made or unpacked since
    // the take-back. Nothing can change in it between this check and the
    // chown, which hands each folder over after everything in it.
    std::string problem;
    const walk_end end = tq_greenplum_walk::walk(dir.dir_.get(), dir.path(), walk_use::act, problem);
    if (end != walk_end::passed) {
        static_cast<void>(served(false, end == walk_end::stopped));
        TqLogStream(TqLogLvl::Error) << sig << ": the backup directory " << shown_path(dir.path()) << " "
                                     << tq_greenplum_walk::not_taken_back(end, problem) << std::endl;
        return false;
    }
    // Only the master is handed over here; a nonzero status from the ownership change is logged
    // and returns false.
    if (hosts_->change_dir_ownership("localhost", dir.path()) == 0)
        return true;
    TqLogStream(TqLogLvl::Error) << sig << ": can't change ownership to 'gpadmin' for directory: "
                                 << tq_greenplum_shell::shown_bare(dir.path()) << std::endl;
    return false;
}

// Decides what a removal may touch: e.g. with B /data/arch1, the target
// /data/arch1/gpseg-1/backups/20261213 gives inside {gpseg-1, backups, 20261213}, while /data is
// allowed only if this run noted it as made on the master, and then inside stays empty.
std::optional<removable_dir> backup_directory::take_back_for_removal(const char* sig, const std::string& target)
{
    // Only B is ever gpadmin's: what lies above it is the ground root
    // stands on, or folders this run made on the way to it.
    const std::string top = collapse_slashes(path_);
    const std::string below = collapse_slashes(target);
    std::vector<std::string> inside;
    const bool in_dir =
        below == top || (lies_below(below, top) && tq_paths::split_relative(tq_paths::name_below(below, top), inside));
    // A target above B that the run did not make, or one outside B, is refused with a warning and
    // nothing is opened.
    if (!in_dir && !(made_on_master_.count(below) != 0 && lies_below(top, below))) {
        TqLogStream(TqLogLvl::Warning) << sig << ": " << shown_path(target) << " is not removed, it is neither the "
                                       << "backup directory " << shown_path(path_)
                                       << ", nor in it, nor a folder this run made above it" << std::endl;
        return std::nullopt;
    }
    std::string problem;
    unique_fd above;
    std::vector<std::string> missing;
    unique_fd opened;
    walk_end end = walk_end::refused;
    // The walk for removal runs over all of B even when the target is a single folder inside it;
    // an absent B passes at once.
    if (open(above, missing, opened, problem))
        end = opened.get() < 0 ? walk_end::passed
                               : tq_greenplum_walk::walk(opened.get(), path_, walk_use::remove, problem);
    if (end != walk_end::passed) {
        static_cast<void>(served(false, end == walk_end::stopped));
        TqLogStream(TqLogLvl::Warning) << sig << ": " << shown_path(target) << " is not removed, the backup directory "
                                       << shown_path(path_) << " " << tq_greenplum_walk::not_taken_back(end, problem)
                                       << std::endl;
        return std::nullopt;
    }
    // Nothing below B changes any more: the way down to target must be
    // folders, not links.
    unique_fd folder;
    std::string path = top;
    // Skipped when B is absent; otherwise each step opens the next folder from the one before it,
    // without following links, up to the folder that contains the target.
    for (std::size_t i = 0; opened.get() >= 0 && i < inside.size(); ++i) {
        const int at = i == 0 ? opened.get() : folder.get();
        path = tq_paths::joined(path, inside[i]);
        struct stat st {};
        // An absent part ends the check, since there is nothing further to remove; any other stat
        // failure leaves st zeroed, which is not a folder and is refused below.
        if (::fstatat(at, inside[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            break;
        unique_fd next;
        // The last component is only checked to be a folder; only the ones before it are opened.
        if (!S_ISDIR(st.st_mode) || (i + 1 < inside.size() && !tq_descriptors::open_folder_at(at, inside[i], next))) {
            TqLogStream(TqLogLvl::Warning) << sig << ": " << shown_path(target) << " is not removed, "
                                           << shown_path(path) << " is not a folder" << std::endl;
            return std::nullopt;
        }
        folder = std::move(next);
    }
    // The returned object owns the handles to B and to the folder above it, with the target and
    // its inside path, for the caller's remove.
    return removable_dir(taken_back_dir(path_, std::move(above), std::move(missing), std::move(opened)), target,
                         std::move(inside));
}

// B is gpadmin's while rsync writes the copy: the folder is made with
// gpadmin's file-system rights, so root makes nothing in a folder of
// gpadmin's and hands nothing over.
bool backup_directory::make_segment_copy_folder(const std::string& name, std::string& error)
{
    // Only a single name directly in B is meant; it is made relative to the open B folder, not
    // through this joined path, which serves only the messages.
    const std::string path = path_ + "/" + name;
    unique_fd above;
    std::vector<std::string> missing;
    unique_fd top;
    std::string problem;
    if (!open(above, missing, top, problem) || top.get() < 0) {
        // An absent B with no problem text is reported as ENOENT; otherwise the errno left by the
        // open is used.
        const int saved = top.get() < 0 && problem.empty() ? ENOENT : errno;
        error = path_ + ": " + (saved == ELOOP || saved == ENOTDIR ? "not a folder" : std::strerror(saved));
        return false;
    }
    unique_fd made;
    uid_t uid = 0;
    int failed = 0;
    {
        // Nothing is logged while gpadmin's rights are taken.
        tq_greenplum_filter::gpadmin_file_rights rights;
        bool new_folder = false;
        // If gpadmin's rights could not be taken, their own error is reported and no folder is
        // made.
        if (!rights.active())
            failed = rights.error();
        // An id that is not valid changes nothing and answers the one in force.
        else if (uid = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
                 !tq_descriptors::make_folder_as_user_at(top.get(), name, made_mode::folder, made, new_folder))
            failed = errno;
    }
    if (failed != 0) {
        error = path + ": " + (failed == ELOOP || failed == ENOTDIR ? "not a folder" : std::strerror(failed));
        return false;
    }
    struct stat st {};
    if (::fstat(made.get(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // Made by gpadmin, or there already as gpadmin's: anything else was put there.
    if (st.st_uid != uid) {
        error = path + ": a folder of another user";
        return false;
    }
    return true;
}

// ---- the restore directory ----

void backup_directory::name_restore_directory(const std::string& master_dir)
{
    // The restore directory is the parent of the master's timestamp folder: e.g.
    // .../gpseg-1/backups/20261213/20261213101010 gives .../gpseg-1/backups/20261213.
    restore_dir_ = tq_paths::parent_of(collapse_slashes(master_dir));
}

// ---- removals ----

bool backup_directory::remove_everywhere(const char* sig, const removal_words& words, TqLogLvl::Level failure_level,
                                         const std::list<gp_segment>& segments, std::string& failure)
{
    // failure is set only when the removal on the master fails; segment failures show only as a
    // false return and a log line at failure_level.
    failure.clear();
    TqLogStream(TqLogLvl::Info) << words.on_master << shown_path(path_) << " on master host: "
                                << tq_utils_common::get_nodename() << std::endl;
    bool removed = true;
    // The folders this run made above it on the way go with it.
    const std::string above = made_above("localhost");
    // If the run made folders above B on the master, the removal starts at the topmost of them, so
    // those folders go together with B.
    const std::string target = above.empty() ? path_ : above;
    if (const std::optional<removable_dir> taken = take_back_for_removal(sig, target)) {
        made_above_.erase("localhost");
        if (target != path_)
            TqLogStream(TqLogLvl::Info) << "Removing directory " << shown_path(target)
                                        << " on master host: " << tq_utils_common::get_nodename() << std::endl;
        // Custody goes back to gpadmin before the removal, so no handle to the folder being
        // removed is kept held.
        custody_ = gpadmins{};
        std::string error;
        if (!taken->remove(error)) {
            failure = tq_file_errors::filesystem_error_text(error, target, EIO);
            // A failed removal on the master returns at once, so no segment host is touched.
            return false;
        }
    } else {
        // A refused take-back only logs its warning and counts as not removed; the segment hosts
        // are still processed.
        removed = false;
    }
    // Once for each host, however often the list names it.
    for (const auto& host : distinct_hosts(segments)) {
        TqLogStream(TqLogLvl::Info) << words.on_segment << host << std::endl;
        // Each remote removal is independent: a failure is logged and counted, and the loop goes
        // on to the next host.
        if (hosts_->remove_remote_dir(host, path_) != 0) {
            TqLogStream(failure_level) << sig << ": unable to remove the archive directory " << shown_path(path_)
                                       << " on segment host: " << host << std::endl;
            removed = false;
            continue;
        }
        // Folders made above B on a host are removed only once B itself is gone from there.
        remove_made_above_on(sig, host);
    }
    return removed;
}

void backup_directory::remove_made_above_on(const char* sig, const std::string& host)
{
    const std::string made = made_above(host);
    if (made.empty())
        return;
    // The entry is erased first, so this runs at most once per host until a new folder is noted.
    made_above_.erase(host);
    // From B's parent up to the topmost folder made; rmdir leaves one that
    // someone else has put something in since, and those above it.
    std::vector<std::string> folders;
    // Each kept folder goes to the front, so the list runs from B's parent up to the topmost made
    // folder and rmdir meets each child before its parent.
    for (const auto& folder : tq_paths::folders_on_the_way(tq_paths::parent_of(collapse_slashes(path_)))) {
        if (tq_paths::lies_in(folder, made))
            folders.insert(folders.begin(), folder);
    }
    if (folders.empty())
        return;
    TqLogStream(TqLogLvl::Info) << "Removing directory " << shown_path(made) << " on segment host: " << host
                                << std::endl;
    // A failure here is only a warning: the folders above B are left as they are.
    if (tq_greenplum_shell::run_command(sig, [&] {
            std::string rmdir = "rmdir --ignore-fail-on-non-empty";
            for (const auto& folder : folders)
                rmdir += " " + telvinor::quote_operand_for_shell(folder);
            return tq_greenplum_shell::runuser_double_quoted(tq_greenplum_shell::ssh_command(host, rmdir));
        }) != 0)
        TqLogStream(TqLogLvl::Warning) << sig << ": unable to remove directory " << shown_path(made)
                                       << " on segment host: " << host << std::endl;
}

void backup_directory::remove_segment_copies(const char* sig)
{
    const std::optional<removable_dir> taken = take_back_for_removal(sig, restore_dir_);
    if (!taken)
        return;
    std::string error;
    // Only entries whose names contain the separator in its own letter case are removed; other
    // entries in the restore directory stay.
    if (!taken->remove_entries_named(kSegmentKeySeparator, error))
        TqLogStream(TqLogLvl::Warning) << sig << ":filesystem_error: " << error << std::endl;
}

bool backup_directory::remove_restore_directory(const char* sig, std::string& error)
{
    const std::optional<removable_dir> taken = take_back_for_removal(sig, restore_dir_);
    // A refused take-back counts as success with nothing removed; only a failed removal returns
    // false, with error filled.
    return !taken || taken->remove(error);
}

void backup_directory::remove_restore_leftovers(const char* sig)
{
    // Where B was missing before the run, all of it is the run's, and so
    // are the folders the run made above it.
    std::set<std::pair<std::string, std::string>> removals;
    // The segment list is emptied by the exchange, so a second call removes nothing more on
    // segment hosts.
    for (const auto& made : std::exchange(restore_made_on_segments_, {})) {
        // If B was absent on that host at the layout check, or the made folder lies above B, all
        // of B is removed; otherwise only the made folder. The set lets each host and path pair be
        // removed once.
        const bool whole = missing_on_.count(made.first) != 0 || lies_below(path_, made.second);
        removals.insert({made.first, whole ? path_ : made.second});
    }
    for (const auto& removal : removals) {
        TqLogStream(TqLogLvl::Info) << "Removing directory " << shown_path(removal.second)
                                    << " on segment host: " << removal.first << std::endl;
        if (hosts_->remove_remote_dir(removal.first, removal.second) != 0)
            TqLogStream(TqLogLvl::Warning) << sig << ": unable to remove directory " << shown_path(removal.second)
                                           << " on segment host: " << removal.first << std::endl;
        else if (removal.second == path_)
            remove_made_above_on(sig, removal.first);
    }
    // The take-back for the removal of what it made there removes the
    // folders above B too.
    made_above_.erase("localhost");
    // The master record is emptied as well, so the master part also runs at most once per record.
    const std::string made = std::exchange(restore_made_on_master_, std::string());
    if (made.empty())
        return;
    // The take-back accepts B, anything inside it, or a master folder above B that this run made.
    const std::optional<removable_dir> taken = take_back_for_removal(sig, made);
    if (!taken)
        return;
    TqLogStream(TqLogLvl::Info) << "Removing directory " << shown_path(made) << " on master host: "
                                << tq_utils_common::get_nodename() << std::endl;
    // When the folder removed is B itself or above it, the held handle to B would point into what
    // is removed, so custody goes back to gpadmin first.
    if (!lies_below(made, path_))
        custody_ = gpadmins{};
    std::string error;
    if (!taken->remove(error))
        TqLogStream(TqLogLvl::Warning) << sig << ": unable to remove directory " << shown_path(made) << ": "
                                       << telvinor::shown_text(error) << std::endl;
}
