#include "foundation/tq_file_modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "foundation/tq_utils_common.h"

namespace tq_file_modes {

namespace fs = boost::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error)
{
    throw fs::filesystem_error(what, path, boost::system::error_code(error, boost::system::system_category()));
}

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

} // namespace

void make_folders(const std::string& dir, mode_t mode)
{
    const fs::path target(dir);
    std::vector<fs::path> missing;
    for (fs::path p = target; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0)
            break;
        if (errno != ENOENT)
            fail("tq_file_modes::make_folders", p, errno);
        missing.push_back(p);
        if (p == p.root_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // "a/b/." names a folder made one step before.
        if (it->filename_is_dot() || it->filename_is_dot_dot())
            continue;
        if (::mkdir(it->c_str(), mode) != 0) {
            if (errno != EEXIST)
                fail("tq_file_modes::make_folders", *it, errno);
            continue;
        }
        const tq_utils_common::unique_fd made(::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made.get() < 0 || ::fchmod(made.get(), mode) != 0)
            fail("tq_file_modes::make_folders", *it, errno);
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0)
        fail("tq_file_modes::make_folders", target, errno);
    if (!S_ISDIR(st.st_mode))
        fail("tq_file_modes::make_folders", target, ENOTDIR);
}

int open_for_writing(const std::string& path, mode_t mode, bool append)
{
    // O_NONBLOCK: a FIFO without a reader is refused at once, not waited on.
    tq_utils_common::unique_fd fd(::open(path.c_str(),
                                         O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                                             (append ? O_APPEND : 0),
                                         mode));
    if (fd.get() < 0)
        return -1;
    // Emptied only once it is known to be a plain file.
    if (!set_plain_file_mode(fd.get(), mode) || (!append && ::ftruncate(fd.get(), 0) != 0))
        return -1;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return -1;
    return fd.release();
}

bool set_file_mode(const std::string& path, mode_t mode)
{
    const tq_utils_common::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return fd.get() >= 0 && set_plain_file_mode(fd.get(), mode);
}

} // namespace tq_file_modes
