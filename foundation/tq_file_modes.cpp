#include "foundation/tq_file_modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "foundation/tq_descriptors.h"

namespace tq_file_modes {

namespace fs = boost::filesystem;

namespace {

// The descriptor's file gets `mode` when it is a plain file.
bool set_plain_file_mode(int fd, mode_t mode)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    return ::fchmod(fd, mode) == 0;
}

// The folder `p` made below the folder its name leads through.
bool make_folder(const fs::path& p, mode_t mode)
{
    const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
    const tq_utils_common::unique_fd above(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    tq_utils_common::unique_fd made;
    bool new_folder = false;
    return above.get() >= 0 && tq_descriptors::make_folder_at(above.get(), p.filename().string(), mode, made, new_folder);
}

} // namespace

bool make_folders(const std::string& dir, mode_t mode, std::string& failed)
{
    const fs::path target(dir);
    std::vector<fs::path> missing;
    for (fs::path p = target; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0)
            break;
        if (errno != ENOENT) {
            failed = p.string();
            return false;
        }
        missing.push_back(p);
        if (p == p.root_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // "a/b/." names a folder made one step before.
        if (it->filename_is_dot() || it->filename_is_dot_dot())
            continue;
        if (!make_folder(*it, mode)) {
            failed = it->string();
            return false;
        }
    }
    struct stat st {};
    failed = dir;
    if (::stat(target.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    failed.clear();
    return true;
}

bool open_for_writing(const std::string& path, mode_t mode, bool append, tq_utils_common::unique_fd& out)
{
    // O_NONBLOCK: a FIFO without a reader is refused at once, not waited on.
    out.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0),
                     mode));
    if (out.get() < 0)
        return false;
    // Emptied only once it is known to be a plain file.
    const int flags = ::fcntl(out.get(), F_GETFL);
    if (set_plain_file_mode(out.get(), mode) && (append || ::ftruncate(out.get(), 0) == 0) && flags >= 0 &&
        ::fcntl(out.get(), F_SETFL, flags & ~O_NONBLOCK) == 0)
        return true;
    out.reset();
    return false;
}

bool set_file_mode(const std::string& path, mode_t mode)
{
    const tq_utils_common::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return fd.get() >= 0 && set_plain_file_mode(fd.get(), mode);
}

} // namespace tq_file_modes
