// Root's acts in a taken-back backup directory, each through the handle's
// descriptor, and the removals a take-back for removal allows.

#include "greenplum/tq_greenplum_handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/tq_descriptors.h"
#include "foundation/tq_paths.h"
#include "foundation/tq_utils_common.h"
#include "greenplum/tq_greenplum_shell.h"
#include "greenplum/tq_greenplum_walk.h"
#include "module/tq_modules_common.h"

namespace {

using tq_greenplum_shell::shown_bare;
using tq_greenplum_walk::failure;
using tq_greenplum_walk::may_go_on;
using tq_greenplum_walk::quoted;
using tq_greenplum_walk::served;
using tq_greenplum_walk::stopped_at;
using tq_paths::collapse_slashes;
using tq_paths::joined;
using tq_paths::lies_below;
using tq_paths::name_below;
using tq_paths::name_of;
using tq_paths::parent_of;
using tq_utils_common::unique_fd;

// As the framework's own folders and files: whatever the umask, nobody
// else writes what root made.
constexpr mode_t kFolderMode = made_mode::folder;
constexpr mode_t kFileMode = made_mode::file;

// The path of the names below a folder.
std::string path_below(const std::string& folder, const std::vector<std::string>& parts, std::size_t count)
{
    // Starts from the folder's path with repeated slashes collapsed and appends only the first
    // `count` parts, so a caller can name a prefix of a split name; with `count` zero the result
    // is the folder itself.
    std::string path = collapse_slashes(folder);
    for (std::size_t i = 0; i < count; ++i)
        path = joined(path, parts[i]);
    return path;
}

std::string refused_name(const std::string& dir, const std::string& name)
{
    // Message for a name that split_relative refuses, such as an absolute name or one holding
    // "..", and for a target that does not lie below the folder it should.
    return quoted(name) + " is not a name inside " + quoted(dir);
}

// Why a folder could not be opened or made: "not a folder" where a link or
// a file stands.
std::string folder_failure(const std::string& path, int error)
{
    // ELOOP and ENOTDIR come back when a link or a file stands where a folder was expected, so
    // both read as "not a folder". ESTALE gets its own wording; any other error is shown through
    // strerror.
    if (error == ELOOP || error == ENOTDIR)
        return failure(path, "not a folder");
    if (error == ESTALE)
        return failure(path, "not the folder root made");
    return failure(path, std::strerror(error));
}

// Why a removal below `base` failed.
std::string removal_failure(const std::string& base, const tq_descriptors::tree_failure& failed)
{
    // Rebuilds the failing entry's path by joining each name in `failed.where` onto `base`, so the
    // message names the exact entry that could not be removed.
    std::string path = base;
    for (const auto& name : failed.where)
        path = joined(path, name);
    switch (failed.what) {
    case tq_descriptors::tree_failure::step::too_deep:
        return failure(path, "folders nested too deep");
    case tq_descriptors::tree_failure::step::stopped:
        return stopped_at(path);
    case tq_descriptors::tree_failure::step::open:
        return folder_failure(path, failed.error);
    default:
        return failure(path, std::strerror(failed.error));
    }
}

// `name` below `parent` and everything in it, counted at `depth`; a stop is
// served.
[[nodiscard]] bool remove_tree(int parent, const std::string& name, const std::string& base, std::size_t depth,
                               std::string& error)
{
    // `depth` is how deep `name` already lies below the backup directory. The tree removal counts
    // on from there, so kMaxDepth bounds the whole nesting and not just the part below `name`;
    // may_go_on is asked between entries.
    tq_descriptors::tree_removal how;
    how.depth = depth;
    how.max_depth = tq_greenplum_walk::kMaxDepth;
    how.go_on = may_go_on;
    tq_descriptors::tree_failure failed;
    if (tq_descriptors::remove_tree_at(parent, name, how, failed))
        return true;
    error = removal_failure(base, failed);
    // A failure caused by a stop is passed to served so the termination request is handled; any
    // other failure is returned as a plain false.
    return served(false, failed.what == tq_descriptors::tree_failure::step::stopped);
}

// A folder made below `at`, clean from birth, or taken as it is when it is
// there; `made` is set to the first one made.
[[nodiscard]] bool make_folder(int at, const std::string& name, const std::string& path, unique_fd& out,
                               std::string& made, std::string& error)
{
    bool new_folder = false;
    // make_folder_at either makes the folder with kFolderMode or opens the one already there;
    // `new_folder` tells which happened.
    if (!tq_descriptors::make_folder_at(at, name, kFolderMode, out, new_folder)) {
        error = folder_failure(path, errno);
        return false;
    }
    // Only the first folder actually made is recorded. A caller walking from the top down
    // therefore gets the topmost new folder, which is the one to remove to undo everything below
    // it.
    if (new_folder && made.empty())
        made = path;
    return true;
}

// The folder reached through the first `count` names below `top`.
[[nodiscard]] bool open_below(int top, const std::string& top_path, const std::vector<std::string>& parts,
                              std::size_t count, unique_fd& out, std::string& error)
{
    std::size_t reached = 0;
    // `reached` is how many names were opened before the failure.
    if (tq_descriptors::open_folder_below(top, parts, count, out, reached))
        return true;
    const int saved = errno;
    // The failing name is the one after the `reached` names that opened. For example, with parts
    // {a,b,c}, count 2 and reached 1, the message names folder/a/b. With count 0 only the folder
    // itself can have failed.
    error = folder_failure(path_below(top_path, parts, reached + (count > 0 ? 1 : 0)), saved);
    // errno is restored after building the message because callers such as remove_entries_named
    // test errno for ENOENT after locate fails.
    errno = saved;
    return false;
}

std::string over_limit(const std::string& from, std::uintmax_t limit)
{
    return quoted(from) + " holds more than the " + std::to_string(limit) + " bytes a copy may take";
}

// Copies everything `in` holds to `out`, but never more than `limit` bytes.
// The names are for messages.
[[nodiscard]] bool copy_descriptor(int in, int out, const std::string& from, const std::string& to,
                                   std::uintmax_t limit, std::string& error)
{
    tq_descriptors::copy_failure failed = tq_descriptors::copy_failure::none;
    // The copy stops with too_large instead of writing past `limit`. copy_out passes its own limit
    // here, so a file that grows after its size was checked is still cut off.
    if (tq_descriptors::copy_bounded(in, out, limit, failed))
        return true;
    // Each message names the side that failed: the source when reading failed or the limit was
    // passed, the target when writing failed. errno is still the one left by the failing call.
    if (failed == tq_descriptors::copy_failure::too_large)
        error = over_limit(from, limit);
    else if (failed == tq_descriptors::copy_failure::reading)
        error = "can't read " + shown_bare(from) + ": " + std::strerror(errno);
    else
        error = "can't write " + shown_bare(to) + ": " + std::strerror(errno);
    return false;
}

// A new file of root's with the mode given after it is made: whatever stood
// there (a link, a file of two names) is never written through.
[[nodiscard]] bool make_file_at(int folder, const std::string& name, const std::string& path, unique_fd& out,
                                std::string& error)
{
    // Whatever stands at `name` is unlinked first, and ENOENT just means nothing was there. The
    // file is then created fresh, so a link or a hard-linked file in its place is removed rather
    // than written through.
    if ((::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) ||
        !tq_descriptors::create_file_at(folder, name, kFileMode, out)) {
        error = "can't write " + shown_bare(path) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

[[nodiscard]] bool close_written(unique_fd& out, const std::string& path, std::string& error)
{
    // The descriptor is released so unique_fd does not close it a second time. A failing close is
    // reported as a write failure, because write errors can first show up at close.
    if (::close(out.release()) == 0)
        return true;
    error = "can't write " + shown_bare(path) + ": " + std::strerror(errno);
    return false;
}

// A plain file below `folder`, opened to be read.
[[nodiscard]] bool open_file_at(int folder, const std::string& name, const std::string& path, unique_fd& out,
                                std::string& error)
{
    // On failure, errno is mapped to a message: EWOULDBLOCK means a lease is held on the file,
    // EINVAL means it is not a plain file, and anything else gets the generic failure text.
    if (tq_descriptors::open_plain_file_at(folder, name, out))
        return true;
    if (errno == EWOULDBLOCK)
        error = failure(path, "a lease is held on it");
    else if (errno == EINVAL)
        error = failure(path, "not a plain file");
    else
        error = failure(path);
    return false;
}

} // namespace

bool open_outside_file(const std::string& path, outside_file& file, std::string& error)
{
    // The path is stored before the open is tried, so the caller always has it for messages.
    file.path = path;
    if (tq_descriptors::open_plain_file(path, file.fd))
        return true;
    error = "can't read " + shown_bare(path) + ": " + std::strerror(errno);
    return false;
}

// ---- taken_back_file ----

class taken_back_file::buffer : public std::streambuf {
public:
    // `left_` is how many bytes may still be read before the limit is reached.
    buffer(unique_fd fd, std::uintmax_t limit) : fd_(std::move(fd)), left_(limit) {}

    // `whole` is a normal end; `none` means reading has not ended yet.
    bool cut_short() const { return end_ == end::failed || end_ == end::too_long || end_ == end::stopped; }

protected:
    int_type underflow() override
    {
        // Bytes are still buffered, so no new read is needed.
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        // Once an end has been recorded, every later call keeps returning eof without reading
        // again.
        if (end_ != end::none)
            return traits_type::eof();
        // The termination check runs once per block, before each read. A stop ends the stream, and
        // served handles the request; its result is not needed here.
        if (!may_go_on()) {
            end_ = end::stopped;
            static_cast<void>(served(false, true));
            return traits_type::eof();
        }
        // One byte past the limit tells a file that grew from one that ends there.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uintmax_t>(sizeof data_, left_ + 1));
        for (;;) {
            const ssize_t n = ::read(fd_.get(), data_, want);
            // A read interrupted by a signal is simply retried.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                end_ = end::failed;
                return traits_type::eof();
            }
            if (n == 0) {
                end_ = end::whole;
                return traits_type::eof();
            }
            // More bytes than are left means the file holds more than the limit. None of these
            // bytes are handed to the stream.
            if (static_cast<std::uintmax_t>(n) > left_) {
                end_ = end::too_long;
                return traits_type::eof();
            }
            left_ -= static_cast<std::uintmax_t>(n);
            // The get area is pointed at the new bytes, and the first of them is returned without
            // being consumed.
            setg(data_, data_, data_ + n);
            return traits_type::to_int_type(*gptr());
        }
    }

private:
    enum class end { none, whole, failed, too_long, stopped };

    unique_fd fd_;
    std::uintmax_t left_;
    end end_ = end::none;
    char data_[64 * 1024];
};

// The stream starts with no buffer, and cut_short reports true until read calls hold.
taken_back_file::taken_back_file() : std::istream(nullptr) {}

taken_back_file::~taken_back_file() = default;

bool taken_back_file::cut_short() const { return buffer_ == nullptr || buffer_->cut_short(); }

void taken_back_file::hold(unique_fd fd, std::uintmax_t limit)
{
    buffer_ = std::make_unique<buffer>(std::move(fd), limit);
    // Switching the stream to the new buffer through rdbuf also clears any earlier state flags, so
    // a reused stream can be read again.
    rdbuf(buffer_.get());
}

// ---- taken_back_dir ----

taken_back_dir::taken_back_dir(taken_back_dir&& other) noexcept
    : path_(other.path_),
      above_(std::move(other.above_)),
      missing_(std::move(other.missing_)),
      dir_(std::move(other.dir_)),
      spent_(std::exchange(other.spent_, true))
{
}

// As in the move constructor, the source's spent_ is set to true, so the moved-from handle refuses
// every act. The path is copied so it stays available for messages.
taken_back_dir& taken_back_dir::operator=(taken_back_dir&& other) noexcept
{
    if (this != &other) {
        path_ = other.path_;
        above_ = std::move(other.above_);
        missing_ = std::move(other.missing_);
        dir_ = std::move(other.dir_);
        spent_ = std::exchange(other.spent_, true);
    }
    return *this;
}

bool taken_back_dir::locate(const std::string& name, bool may_be_top, located& at, std::string& error) const
{
    // The checks run in a fixed order: a spent handle first, then the name itself, then whether
    // the folder exists. errno is set for each case so callers can tell them apart.
    if (spent_) {
        error = failure(path_, "handed over, nothing is done through it any more");
        errno = EBADF;
        return false;
    }
    // An empty name stands for the folder itself. It is accepted only when `may_be_top` is set.
    if (!tq_paths::split_relative(name, at.parts) || (!may_be_top && at.parts.empty())) {
        error = refused_name(path_, name);
        errno = EINVAL;
        return false;
    }
    at.path = path_below(path_, at.parts, at.parts.size());
    // While the folder is still missing, there is nothing to open below it.
    if (!exists()) {
        error = failure(at.path, std::strerror(ENOENT));
        errno = ENOENT;
        return false;
    }
    // The folder named when it may be the top, else the one that holds it.
    const std::size_t count = may_be_top ? at.parts.size() : at.parts.size() - 1;
    return open_below(dir_.get(), path_, at.parts, count, at.folder, error);
}

bool taken_back_dir::list_names(const located& at, std::vector<std::string>& names, std::string& error)
{
    bool stopped = false;
    // may_go_on is asked between entries; `stopped` tells a stop apart from a read error.
    if (tq_descriptors::list_folder(at.folder.get(), names, may_go_on, stopped))
        return true;
    error = stopped ? stopped_at(at.path) : failure(at.path);
    return served(false, stopped);
}

bool taken_back_dir::make_folders(const std::string& name, std::string& made, std::string& error)
{
    // `made` is cleared first so it stays empty when no folder is made.
    made.clear();
    std::vector<std::string> parts;
    if (spent_ || !tq_paths::split_relative(name, parts)) {
        error = spent_ ? failure(path_, "handed over, nothing is done through it any more") : refused_name(path_, name);
        return false;
    }
    // The backup directory and the missing folders above it are made first, so the loop below
    // always starts from a real dir_.
    if (!exists() && !make_missing(made, error))
        return false;
    unique_fd at;
    // dir_ is duplicated so that moving the working descriptor down the loop never gives up the
    // handle's own descriptor.
    if (!tq_descriptors::duplicate(dir_.get(), at)) {
        error = failure(path_);
        return false;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        unique_fd next;
        // Folders that are already there are opened and reused, so a repeated call, or one after a
        // partial failure, goes on from where it stopped.
        if (!make_folder(at.get(), parts[i], path_below(path_, parts, i + 1), next, made, error))
            return false;
        at = std::move(next);
    }
    return true;
}

// The folders from the nearest one above that is there down to the backup
// directory itself; they lie on root's ground, below a folder root alone
// may write.
bool taken_back_dir::make_missing(std::string& made, std::string& error)
{
    // Climbs from the backup directory once for each missing name. For example, with /x/y/z and
    // missing {y,z}, the path becomes /x, the folder held by above_.
    std::string path = collapse_slashes(path_);
    for (std::size_t i = 0; i < missing_.size(); ++i)
        path = parent_of(path);
    unique_fd at;
    if (!tq_descriptors::duplicate(above_.get(), at)) {
        error = failure(path);
        return false;
    }
    for (std::size_t i = 0; i < missing_.size(); ++i) {
        path = joined(path, missing_[i]);
        unique_fd next;
        if (!make_folder(at.get(), missing_[i], path, next, made, error))
            return false;
        // When the last missing folder is made, above_ becomes its parent and dir_ the backup
        // directory, which makes exists() true. Until then each new folder is the next base.
        if (i + 1 == missing_.size()) {
            above_ = std::move(at);
            dir_ = std::move(next);
        } else {
            at = std::move(next);
        }
    }
    // Cleared only after success. After a partial failure, missing_ stays as it was, and a retry
    // reuses the folders already made.
    missing_.clear();
    return true;
}

bool taken_back_dir::copy_in(const outside_file& from, const std::string& name, std::string& error) const
{
    located at;
    unique_fd out;
    // The steps short-circuit in order: locate, create, copy, close. UINTMAX_MAX puts no bound on
    // a copy coming in from outside.
    return locate(name, false, at, error) && make_file_at(at.folder.get(), at.parts.back(), at.path, out, error) &&
           copy_descriptor(from.fd.get(), out.get(), from.path, at.path, UINTMAX_MAX, error) &&
           close_written(out, at.path, error);
}

bool taken_back_dir::copy_out(const std::string& name, const outside_place& to, std::uintmax_t limit,
                              std::string& error) const
{
    located at;
    unique_fd in;
    if (!locate(name, false, at, error) || !open_file_at(at.folder.get(), at.parts.back(), at.path, in, error))
        return false;
    // gpadmin's file: one over the limit is not copied at all.
    struct stat st {};
    // The size is checked before the target is created, so a file that is refused leaves nothing
    // behind.
    if (::fstat(in.get(), &st) != 0) {
        error = "can't read " + shown_bare(at.path) + ": " + std::strerror(errno);
        return false;
    }
    if (static_cast<std::uintmax_t>(st.st_size) > limit) {
        error = over_limit(at.path, limit);
        return false;
    }
    // A new file in the caller's folder, gone again when the copy fails.
    unique_fd out;
    if (!make_file_at(to.folder, to.name, to.path, out, error))
        return false;
    // The copy runs with the same limit, which catches a file that grew after the fstat.
    if (copy_descriptor(in.get(), out.get(), at.path, to.path, limit, error) && close_written(out, to.path, error))
        return true;
    ::unlinkat(to.folder, to.name.c_str(), 0);
    return false;
}

bool taken_back_dir::holds(const std::string& name) const
{
    std::vector<std::string> parts;
    // A missing folder holds nothing, and a name that is refused is reported as not there.
    if (!exists() || !tq_paths::split_relative(name, parts))
        return false;
    // An empty name is the folder itself, which exists at this point.
    if (parts.empty())
        return true;
    located at;
    std::string error;
    struct stat st {};
    // fstatat with AT_SYMLINK_NOFOLLOW looks at the entry itself, so a link counts as present even
    // if it points nowhere.
    return locate(name, false, at, error) &&
           ::fstatat(at.folder.get(), at.parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool taken_back_dir::is_file(const std::string& name) const
{
    located at;
    std::string error;
    struct stat st {};
    // Because links are not followed, only a plain file itself passes S_ISREG, never a link to
    // one.
    return locate(name, false, at, error) &&
           ::fstatat(at.folder.get(), at.parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool taken_back_dir::read(const std::string& name, std::uintmax_t limit, taken_back_file& file,
                          std::string& error) const
{
    located at;
    unique_fd in;
    if (!locate(name, false, at, error) || !open_file_at(at.folder.get(), at.parts.back(), at.path, in, error))
        return false;
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        error = "can't read " + shown_bare(at.path) + ": " + std::strerror(errno);
        return false;
    }
    // A file that is already too large is refused before the stream is set up.
    if (static_cast<std::uintmax_t>(st.st_size) > limit) {
        error = tq_greenplum_walk::quoted(at.path) + " holds more than the " + std::to_string(limit) + " bytes it may be read to";
        return false;
    }
    // The stream gets the same limit, so growth after the fstat ends it through too_long.
    file.hold(std::move(in), limit);
    return true;
}

bool taken_back_dir::entries_named(const std::string& name, const std::string& part, std::vector<std::string>& found,
                                   std::string& error) const
{
    found.clear();
    located at;
    // may_be_top lets an empty name list the backup directory itself.
    if (!locate(name, true, at, error))
        return false;
    std::vector<std::string> names;
    if (!list_names(at, names, error))
        return false;
    for (const auto& entry : names) {
        // A plain substring match. An empty `part` matches every entry.
        if (entry.find(part) != std::string::npos)
            found.push_back(entry);
    }
    return true;
}

bool taken_back_dir::remove(const std::string& name, std::string& error) const
{
    std::vector<std::string> parts;
    // An empty name is refused, so the backup directory itself is never removed through this
    // method.
    if (!tq_paths::split_relative(name, parts) || parts.empty()) {
        error = refused_name(path_, name);
        return false;
    }
    // A folder that was never made holds nothing to remove. A spent handle goes on to locate,
    // which reports that it was handed over.
    if (!exists() && !spent_)
        return true;
    located at;
    return locate(name, false, at, error) &&
           remove_tree(at.folder.get(), at.parts.back(), path_below(path_, at.parts, at.parts.size() - 1),
                       at.parts.size(), error);
}

// ---- removable_dir ----

bool removable_dir::remove(std::string& error) const
{
    // The backup directory's path with slashes collapsed. It is used for messages and for the last
    // name removed through above_.
    const std::string top = collapse_slashes(dir_.path());
    if (!inside_.empty()) {
        std::string name;
        // Builds the relative name from inside_. For the first part, the first character of
        // joined's result is dropped.
        for (const auto& part : inside_)
            name = joined(name, part).substr(name.empty() ? 1 : 0);
        return dir_.remove(name, error);
    }
    if (dir_.exists()) {
        tq_descriptors::tree_removal how;
        how.max_depth = tq_greenplum_walk::kMaxDepth;
        how.go_on = may_go_on;
        tq_descriptors::tree_failure failed;
        // The backup directory is emptied through its own descriptor before the folder itself is
        // removed.
        if (!tq_descriptors::clear_folder(dir_.dir_.get(), how, failed)) {
            error = removal_failure(top, failed);
            return served(false, failed.what == tq_descriptors::tree_failure::step::stopped);
        }
        // The emptied folder is removed from its parent through above_ under its last name. ENOENT
        // means it is already gone.
        if (::unlinkat(dir_.above_.get(), name_of(top).c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            error = failure(top);
            return false;
        }
    }
    const std::string stop = collapse_slashes(target_);
    // When the target is the backup directory itself, nothing above it needs removing.
    return stop == top || remove_made_above(stop, top, error);
}

// A folder this run made on the way to the backup directory: the folders
// from the directory's parent up to it go as far as they are empty. One that
// someone else has put something in since stays, and so do those above it.
// They lie on root's ground, which nobody else can change.
bool removable_dir::remove_made_above(const std::string& stop, const std::string& top, std::string& error) const
{
    std::vector<std::string> below;
    // `stop` must lie strictly above `top`; otherwise the pair is refused.
    if (!lies_below(top, stop) || !tq_paths::split_relative(name_below(top, stop), below) || below.empty()) {
        error = refused_name(stop, top);
        return false;
    }
    // The folders from `stop` down to the backup directory's parent, each
    // held by folders[i] under paths[i].
    std::vector<std::string> names{name_of(stop)};
    // For example, with stop /b and top /b/c/d, below is {c,d}, and names becomes {b,c}: every
    // folder from `stop` down to top's parent.
    names.insert(names.end(), below.begin(), below.end() - 1);
    std::vector<unique_fd> folders;
    std::vector<std::string> paths{stop};
    // The parent of `stop` is opened by path. Each folder after that is reached relative to the
    // one above it.
    folders.emplace_back(::open(parent_of(stop).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folders.back().get() < 0) {
        error = failure(parent_of(stop));
        return false;
    }
    for (std::size_t i = 1; i < names.size(); ++i) {
        unique_fd next;
        // Opens names[i-1] inside folders[i-1], giving the folder that holds names[i].
        if (!tq_descriptors::open_folder_at(folders.back().get(), names[i - 1], next)) {
            // A missing folder on the way means there is nothing below it to descend into. The
            // removal loop then gets ENOENT for that level and moves on upward.
            if (errno == ENOENT)
                break;
            error = failure(paths.back());
            return false;
        }
        folders.push_back(std::move(next));
        paths.push_back(joined(paths.back(), names[i]));
    }
    // Runs from the deepest folder up. folders[i] holds names[i], so in the /b example "c" goes
    // first and then "b".
    for (std::size_t i = folders.size(); i-- > 0;) {
        if (::unlinkat(folders[i].get(), names[i].c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
            continue;
        // A folder that is not empty, reported as ENOTEMPTY or EEXIST, stays, along with
        // everything above it, and this still counts as success.
        if (errno == ENOTEMPTY || errno == EEXIST)
            return true;
        error = failure(paths[i]);
        return false;
    }
    return true;
}

bool removable_dir::remove_entries_named(const std::string& part, std::string& error) const
{
    // A backup directory that was never made holds no entries.
    if (!dir_.exists())
        return true;
    taken_back_dir::located at;
    std::string name;
    for (const auto& piece : inside_)
        name += (name.empty() ? "" : "/") + piece;
    // may_be_top lets an empty inside_ mean the backup directory itself.
    if (!dir_.locate(name, true, at, error)) {
        // A target that is not there holds nothing to remove.
        return errno == ENOENT;
    }
    std::vector<std::string> names;
    if (!taken_back_dir::list_names(at, names, error))
        return false;
    for (const auto& entry : names) {
        // Each entry lies one level below the target, so its depth is inside_.size() + 1, and
        // messages start from the target's path.
        if (entry.find(part) != std::string::npos &&
            !remove_tree(at.folder.get(), entry, at.path, inside_.size() + 1, error))
            return false;
    }
    return true;
}
