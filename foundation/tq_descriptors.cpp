/*
 * Opens, makes, settles, lists and removes folders, and opens, creates and copies files, each
 * entry named relative to a folder descriptor already held. A new folder is made 0700, matched by
 * device and inode against its name, and only then given its owner, its lists removed and its
 * final mode. Tree removal runs in tree_clearing: levels_ keeps each open folder's unvisited
 * names, path_ the names down to it, and marks_ a descriptor every kMarkEvery levels, from which a
 * parent is reopened once its child is emptied. Failures fill a tree_failure with the path below
 * the removal's start.
 */
#include "foundation/tq_descriptors.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace tq_descriptors {

namespace {

constexpr const char* kAccessList = "system.posix_acl_access";
constexpr const char* kDefaultList = "system.posix_acl_default";
// A removal keeps the folders of every kMarkEvery-th depth open and opens
// the folder it goes back up to from the nearest one.
constexpr std::size_t kMarkEvery = 32;

[[nodiscard]] bool is_callers_folder(const struct stat& st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// The folder open at fd, when it is the caller's, settled to `mode`.
[[nodiscard]] bool settle_callers_folder(int fd, mode_t mode)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    // Anything else is refused before settle_folder can change its owner, lists or mode.
    if (!is_callers_folder(st)) {
        errno = ESTALE;
        return false;
    }
    return settle_folder(fd, mode);
}

// A new folder made 0700 below `at` and opened; ESTALE when the name no
// longer leads to what was made.
[[nodiscard]] bool make_and_open(int at, const std::string& name, unique_fd& out)
{
    // Made 0700 so no one else can enter it before it is settled; an existing entry leaves EEXIST
    // in errno for the callers.
    if (::mkdirat(at, name.c_str(), 0700) != 0)
        return false;
    struct stat seen {};
    struct stat st {};
    // The name is looked at without following and then opened; a differing device or inode means
    // the entry was swapped between the two steps.
    if (::fstatat(at, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
        !tq_descriptors::open_folder_at(at, name, out) || ::fstat(out.get(), &st) != 0)
        return false;
    if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
        errno = ESTALE;
        return false;
    }
    return true;
}

// A tree emptied depth first, by descriptor. The folder being emptied is
// held open; going back up, its parent is opened again from the nearest
// mark, so that a tree a thousand deep holds a few dozen descriptors.
class tree_clearing {
public:
    // prefix_ goes before every failure path, so clear_folder reports names below its folder and
    // remove_tree_at from the removed name down.
    tree_clearing(const tree_removal& how, tree_failure& failed, std::vector<std::string> prefix)
        : how_(how), failed_(failed), prefix_(std::move(prefix))
    {
    }

    [[nodiscard]] bool clear(int top)
    {
        if (how_.depth > how_.max_depth)
            return fail(tree_failure::step::too_deep, 0, {});
        unique_fd current;
        // current moves down and up the tree while top_ stays at the start, where reopen begins
        // for any depth under kMarkEvery.
        if (!duplicate(top, current) || !duplicate(top, top_))
            return fail(tree_failure::step::open, errno, {});
        if (!enter(current.get()))
            return false;
        // Each round takes one name of the deepest folder, or, when it has none left, leaves it;
        // the loop ends once the start's own level is gone.
        while (!levels_.empty()) {
            level& here = levels_.back();
            if (here.next == here.names.size()) {
                if (!leave(current))
                    return false;
                continue;
            }
            if (how_.go_on && !how_.go_on())
                return fail(tree_failure::step::stopped, 0, {});
            // Copied, since entry may push a level and reallocate levels_, leaving `here`
            // dangling.
            const std::string name = here.names[here.next++];
            if (!entry(current, name))
                return false;
        }
        return true;
    }

private:
    struct level {
        std::vector<std::string> names;
        std::size_t next = 0;
    };

    // Lists the folder just reached.
    [[nodiscard]] bool enter(int fd)
    {
        level listed;
        bool stopped = false;
        if (!list_folder(fd, listed.names, how_.go_on, stopped))
            return stopped ? fail(tree_failure::step::stopped, 0, {}) : fail(tree_failure::step::list, errno, {});
        levels_.push_back(std::move(listed));
        return true;
    }

    // One entry of the folder open at `current`: unlinked, or gone down into.
    [[nodiscard]] bool entry(unique_fd& current, const std::string& name)
    {
        struct stat st {};
        if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT || fail(tree_failure::step::look, errno, {name});
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(current.get(), name.c_str(), 0) != 0 && errno != ENOENT)
                return fail(tree_failure::step::remove, errno, {name});
            return true;
        }
        unique_fd child;
        if (!open_folder_at(current.get(), name, child))
            return fail(tree_failure::step::open, errno, {name});
        // The name joins path_ before the depth check so the failure names the too-deep folder;
        // with depth 2 and max_depth 3, a child passes at 3 and a grandchild fails at 4.
        path_.push_back(name);
        if (how_.depth + path_.size() > how_.max_depth)
            return fail(tree_failure::step::too_deep, 0, {});
        // At depths 32, 64 and so on a duplicate is kept, so marks_.size() equals path_.size() /
        // kMarkEvery.
        if (path_.size() % kMarkEvery == 0) {
            unique_fd mark;
            if (!duplicate(child.get(), mark))
                return fail(tree_failure::step::open, errno, {});
            marks_.push_back(std::move(mark));
        }
        // The parent's descriptor closes here; only top_, the marks and the current folder stay
        // open.
        current = std::move(child);
        return enter(current.get());
    }

    // The folder emptied goes, and its parent is held again.
    [[nodiscard]] bool leave(unique_fd& current)
    {
        levels_.pop_back();
        if (path_.empty())
            return true;
        current.reset();
        // The folder being left is a marked one when, say, path_ holds 64 names with two marks;
        // its mark goes before it is removed.
        if (!marks_.empty() && marks_.size() * kMarkEvery == path_.size())
            marks_.pop_back();
        const std::string name = path_.back();
        path_.pop_back();
        if (!reopen(current))
            return fail(tree_failure::step::open, errno, {});
        if (::unlinkat(current.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            return fail(tree_failure::step::remove, errno, {name});
        return true;
    }

    // The folder at path_, opened from the nearest mark above it.
    [[nodiscard]] bool reopen(unique_fd& current)
    {
        // With 63 names left, mark is 1: the walk starts at marks_[0] (depth 32) and opens the 31
        // names after it; under 32 names it starts at top_, and with none it duplicates top_.
        const std::size_t mark = path_.size() / kMarkEvery;
        const int from = mark == 0 ? top_.get() : marks_[mark - 1].get();
        std::size_t reached = 0;
        const std::vector<std::string> rest(path_.begin() + static_cast<std::ptrdiff_t>(mark * kMarkEvery),
                                            path_.end());
        return open_folder_below(from, rest, rest.size(), current, reached);
    }

    [[nodiscard]] bool fail(tree_failure::step what, int error, const std::vector<std::string>& below)
    {
        // The path is prefix_, then path_, then the entry named, if any; errno is set to the
        // recorded error, which is 0 for a stop or a depth failure.
        failed_.what = what;
        failed_.error = error;
        failed_.where = prefix_;
        failed_.where.insert(failed_.where.end(), path_.begin(), path_.end());
        failed_.where.insert(failed_.where.end(), below.begin(), below.end());
        errno = error;
        return false;
    }

    const tree_removal& how_;
    tree_failure& failed_;
    std::vector<std::string> prefix_;
    unique_fd top_;
    std::vector<std::string> path_;  // the names from the top to the folder being emptied
    std::vector<level> levels_;      // what is left of each folder on the way
    std::vector<unique_fd> marks_;   // marks_[i]: the folder at depth (i + 1) * kMarkEvery
};

} // namespace

bool duplicate(int fd, unique_fd& out)
{
    out.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    return out.get() >= 0;
}

bool open_folder_at(int at, const std::string& name, unique_fd& out)
{
    out.reset(::openat(at, name.c_str(), kFolderFlags));
    return out.get() >= 0;
}

bool open_folder_below(int top, const std::vector<std::string>& names, std::size_t count, unique_fd& out,
                       std::size_t& reached)
{
    reached = 0;
    if (!duplicate(top, out))
        return false;
    // Each folder replaces the one above it, so at most two descriptors are held; on failure
    // `reached` is the index of the name that failed and out keeps the last folder reached. With
    // count 0, out is a duplicate of top.
    for (; reached < count; ++reached) {
        unique_fd next;
        if (!open_folder_at(out.get(), names[reached], next))
            return false;
        out = std::move(next);
    }
    return true;
}

bool remove_access_lists(int fd)
{
    for (const char* list : {kAccessList, kDefaultList}) {
        if (::fremovexattr(fd, list) != 0 && errno != ENODATA && errno != EOPNOTSUPP)
            return false;
    }
    return true;
}

bool settle_folder(int fd, mode_t mode)
{
    // The mode is set last, after the owner change and with the lists gone, so it is the folder's
    // final permission.
    return ::fchown(fd, ::geteuid(), ::getegid()) == 0 && remove_access_lists(fd) && ::fchmod(fd, mode) == 0;
}

bool make_new_folder_at(int at, const std::string& name, mode_t mode, unique_fd& out)
{
    return make_and_open(at, name, out) && settle_callers_folder(out.get(), mode);
}

bool make_folder_at(int at, const std::string& name, mode_t mode, unique_fd& out, bool& made)
{
    made = make_new_folder_at(at, name, mode, out);
    // Only EEXIST, left by mkdirat, falls back to opening; the existing folder keeps its owner,
    // lists and mode, and a non-folder fails with ENOTDIR or ELOOP.
    return made || (errno == EEXIST && open_folder_at(at, name, out));
}

bool make_folder_as_user_at(int at, const std::string& name, mode_t mode, unique_fd& out, bool& made)
{
    // No settle follows: owner, group and any lists the folder received stay as mkdirat gave them,
    // and `made` stays true even if fchmod fails.
    made = make_and_open(at, name, out);
    if (made)
        return ::fchmod(out.get(), mode) == 0;
    return errno == EEXIST && open_folder_at(at, name, out);
}

bool adopt_folder_at(int at, const std::string& name, mode_t mode, unique_fd& out)
{
    return open_folder_at(at, name, out) && settle_callers_folder(out.get(), mode);
}

bool list_folder(int fd, std::vector<std::string>& names, const go_on_test& go_on, bool& stopped)
{
    names.clear();
    stopped = false;
    unique_fd listing_fd;
    // A duplicate is listed because closedir closes the descriptor it owns, leaving fd open for
    // the caller.
    if (!duplicate(fd, listing_fd))
        return false;
    DIR* listing = ::fdopendir(listing_fd.get());
    if (listing == nullptr)
        return false;
    listing_fd.release();
    // The duplicate shares its offset with the descriptor it was made from.
    ::rewinddir(listing);
    // errno is reset before every readdir, since a null return means either the end or an error.
    errno = 0;
    for (const dirent* entry = ::readdir(listing); entry != nullptr; entry = ::readdir(listing)) {
        if (go_on && !go_on()) {
            stopped = true;
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        errno = 0;
    }
    const int read_error = stopped ? 0 : errno;
    ::closedir(listing);
    errno = read_error;
    return !stopped && read_error == 0;
}

bool remove_tree_at(int parent, const std::string& name, const tree_removal& how, tree_failure& failed)
{
    failed = tree_failure{};
    const auto fail = [&](tree_failure::step what) {
        failed.what = what;
        failed.error = errno;
        failed.where = {name};
        return false;
    };
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || fail(tree_failure::step::look);
    if (S_ISDIR(st.st_mode)) {
        unique_fd folder;
        if (!open_folder_at(parent, name, folder))
            return fail(tree_failure::step::open);
        if (!tree_clearing(how, failed, {name}).clear(folder.get()))
            return false;
    }
    if (::unlinkat(parent, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
        return fail(tree_failure::step::remove);
    return true;
}

bool clear_folder(int fd, const tree_removal& how, tree_failure& failed)
{
    failed = tree_failure{};
    return tree_clearing(how, failed, {}).clear(fd);
}

bool open_plain_file_at(int at, const std::string& name, unique_fd& out)
{
    // The type is checked on the opened descriptor, not the name, so what was checked is what is
    // read.
    out.reset(::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (out.get() < 0 || ::fstat(out.get(), &st) != 0)
        return false;
    if (S_ISREG(st.st_mode))
        return true;
    out.reset();
    errno = EINVAL;
    return false;
}

bool open_plain_file(const std::string& path, unique_fd& out)
{
    return open_plain_file_at(AT_FDCWD, path, out);
}

bool create_file_at(int folder, const std::string& name, mode_t mode, unique_fd& out)
{
    // O_EXCL refuses any existing entry, a dangling link included; the file is made 0600 and then
    // given mode, so the umask plays no part in the result.
    out.reset(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return out.get() >= 0 && ::fchmod(out.get(), mode) == 0;
}

bool copy_bounded(int in, int out, std::uintmax_t limit, copy_failure& failed)
{
    failed = copy_failure::none;
    char buffer[64 * 1024];
    std::uintmax_t copied = 0;
    for (;;) {
        // A byte past the limit is read to tell a file that is too large.
        const std::uintmax_t left = limit - copied;
        // With limit 100 and nothing copied, 101 bytes are asked for, and 101 read means too
        // large; with limit 70000, 65536 are read first, then 4465.
        const std::size_t wanted = left < sizeof buffer ? static_cast<std::size_t>(left) + 1 : sizeof buffer;
        const ssize_t n = ::read(in, buffer, wanted);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failed = copy_failure::reading;
            return false;
        }
        if (n == 0)
            return true;
        // A read beyond left fails here, so copied never exceeds limit and left never wraps.
        if (static_cast<std::uintmax_t>(n) > left) {
            failed = copy_failure::too_large;
            return false;
        }
        if (!tq_utils_common::write_all(out, buffer, static_cast<std::size_t>(n))) {
            failed = copy_failure::writing;
            return false;
        }
        copied += static_cast<std::uintmax_t>(n);
    }
}

} // namespace tq_descriptors
