// A snapshot file read with libarchive and its members written one by one.

#include "module/tq_snapshot_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/tq_quote.h"
#include "foundation/tq_strings.h"
#include "foundation/tq_utils_common.h"

namespace tq_snapshot_reader {

namespace {

constexpr mode_t kFileMode = 0600;
// A path of the file system at most; the names of a thousand members then
// stay within a few megabytes, and their folders a few thousand deep.
constexpr std::size_t kMaxNameLength = 4096;
// What a message shows of a longer name.
constexpr std::size_t kShownNameLength = 200;
constexpr mode_t kFolderMode = 0700;
// What libarchive reads of the compressed file at a time.
constexpr std::size_t kReadBlock = 64 * 1024;

std::string error_text(int error) { return std::strerror(error); }

using tq_utils_common::unique_fd;

// The folder open at fd is root's (the running user's), a folder, and no
// one else may enter it.
[[nodiscard]] bool is_own_closed_folder(int fd, std::string& problem)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        problem = error_text(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        problem = "it is not a folder of root's alone";
        return false;
    }
    return true;
}

// The components of a member's name, "." and empty ones left out; false
// (with the reason) for an absolute name or one that climbs out.
[[nodiscard]] bool split_member_name(const std::string& name, std::vector<std::string>& parts,
                                     std::string& problem)
{
    if (!name.empty() && name.front() == '/') {
        problem = "its member " + shown_name(name) + " has an absolute name";
        return false;
    }
    parts = tq_strings::path_names(name);
    if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
        problem = "its member " + shown_name(name) + " has a '..' component";
        return false;
    }
    return true;
}

char type_letter(const archive_entry* entry)
{
    if (archive_entry_hardlink(const_cast<archive_entry*>(entry)) != nullptr)
        return 'h';
    switch (archive_entry_filetype(const_cast<archive_entry*>(entry))) {
    case AE_IFREG:
        return '-';
    case AE_IFDIR:
        return 'd';
    case AE_IFLNK:
        return 'l';
    case AE_IFCHR:
        return 'c';
    case AE_IFBLK:
        return 'b';
    case AE_IFIFO:
        return 'p';
    case AE_IFSOCK:
        return 's';
    default:
        return '?';
    }
}

// Why the archive can't be read, as libarchive tells it.
std::string read_problem(archive* a)
{
    const char* text = archive_error_string(a);
    return std::string("it can't be read: ") + (text != nullptr ? text : "unknown error");
}

struct archive_closer {
    void operator()(archive* a) const { archive_read_free(a); }
};

// The members of one archive, written below one folder.
class member_writer {
public:
    member_writer(archive* a, int folder_fd, const snapshot_limits& limits)
        : archive_(a), folder_fd_(folder_fd), limits_(limits)
    {
    }

    // Empty when the member was written, else why the file is refused.
    std::string write(archive_entry* entry);

private:
    // Why the member is refused, else empty, with its name's components in
    // `parts` and the name as taken_ holds it in `key`.
    std::string check(archive_entry* entry, const std::string& name, std::vector<std::string>& parts,
                      std::string& key) const;
    std::string open_parent(const std::string& name, const std::vector<std::string>& parts, unique_fd& parent);
    std::string write_folder(const std::string& name, int parent_fd, const std::string& last);
    std::string write_file(const std::string& name, int parent_fd, const std::string& last);
    std::string copy_data(const std::string& name, int fd);

    archive* archive_;
    int folder_fd_;
    snapshot_limits limits_;
    std::set<std::string> taken_;
    std::size_t members_ = 0;
    std::uintmax_t total_bytes_ = 0;
};

std::string member_writer::check(archive_entry* entry, const std::string& name, std::vector<std::string>& parts,
                                 std::string& key) const
{
    const char type = type_letter(entry);
    if (type != '-' && type != 'd')
        return "its member " + shown_name(name) + " is not a plain file or folder (type '" + std::string(1, type) +
               "')";
    if (name.size() > kMaxNameLength)
        return "its member " + shown_name(name.substr(0, kShownNameLength)) + "... has a name longer than " +
               std::to_string(kMaxNameLength) + " bytes";
    std::string problem;
    if (!split_member_name(name, parts, problem))
        return problem;
    for (const auto& part : parts)
        key += "/" + part;
    if (taken_.count(key) != 0)
        return "its member " + shown_name(name) + " names what an earlier member took";
    if (type == '-' && parts.empty())
        return "its member " + shown_name(name) + " names the folder it is unpacked into";
    if (type == '-' && archive_entry_size_is_set(entry)) {
        const la_int64_t stated = archive_entry_size(entry);
        const std::uintmax_t size = stated > 0 ? static_cast<std::uintmax_t>(stated) : 0;
        if (size > limits_.member_bytes)
            return "its member " + shown_name(name) + " holds " + std::to_string(size) + " bytes, more than the " +
                   std::to_string(limits_.member_bytes) + " a member may hold";
        if (size > limits_.total_bytes - total_bytes_)
            return "its members hold more than the " + std::to_string(limits_.total_bytes) +
                   " bytes a snapshot file may hold";
    }
    return std::string();
}

std::string member_writer::write(archive_entry* entry)
{
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw != nullptr ? raw : "";
    if (++members_ > limits_.members)
        return "it has more than " + std::to_string(limits_.members) + " members";
    std::vector<std::string> parts;
    std::string key;
    std::string problem = check(entry, name, parts, key);
    if (!problem.empty())
        return problem;
    taken_.insert(key);
    // The folder unpacked into stands for "./": its owner and mode stay ours.
    if (parts.empty())
        return std::string();

    unique_fd parent;
    problem = open_parent(name, parts, parent);
    if (!problem.empty())
        return problem;
    if (archive_entry_filetype(entry) == AE_IFDIR)
        return write_folder(name, parent.get(), parts.back());
    return write_file(name, parent.get(), parts.back());
}

// The folder that holds the member's last component, made when missing.
std::string member_writer::open_parent(const std::string& name, const std::vector<std::string>& parts,
                                       unique_fd& parent)
{
    unique_fd current(::fcntl(folder_fd_, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0)
        return "its member " + shown_name(name) + " can't be written: " + error_text(errno);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const char* part = parts[i].c_str();
        int next = ::openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(current.get(), part, kFolderMode) != 0 && errno != EEXIST)
                return "its member " + shown_name(name) + " can't be written: " + error_text(errno);
            next = ::openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            if (errno == ENOTDIR || errno == ELOOP)
                return "its member " + shown_name(name) + " lies below a member that is not a folder";
            return "its member " + shown_name(name) + " can't be written: " + error_text(errno);
        }
        current.reset(next);
    }
    parent.reset(current.release());
    return std::string();
}

std::string member_writer::write_folder(const std::string& name, int parent_fd, const std::string& last)
{
    // A folder made earlier for a deeper member is this one.
    if (::mkdirat(parent_fd, last.c_str(), kFolderMode) == 0)
        return std::string();
    const int error = errno;
    if (error == EEXIST) {
        struct stat st {};
        if (::fstatat(parent_fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            return std::string();
        return "its member " + shown_name(name) + " names what an earlier member took";
    }
    return "its member " + shown_name(name) + " can't be written: " + error_text(error);
}

std::string member_writer::write_file(const std::string& name, int parent_fd, const std::string& last)
{
    unique_fd file(
        ::openat(parent_fd, last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (file.get() < 0) {
        const int error = errno;
        if (error == EEXIST)
            return "its member " + shown_name(name) + " names what an earlier member took";
        return "its member " + shown_name(name) + " can't be written: " + error_text(error);
    }
    std::string problem = copy_data(name, file.get());
    if (problem.empty() && ::close(file.release()) != 0)
        problem = "its member " + shown_name(name) + " can't be written: " + error_text(errno);
    return problem;
}

// Writes the member's data where the archive puts it; a hole counts as the
// bytes it spans, so that a sparse member is bounded as a dense one.
std::string member_writer::copy_data(const std::string& name, int fd)
{
    std::uintmax_t length = 0;
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(archive_, &block, &size, &offset);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK)
            return read_problem(archive_);
        if (offset < 0)
            return "its member " + shown_name(name) + " has data at a negative offset";
        const std::uintmax_t start = static_cast<std::uintmax_t>(offset);
        if (start > limits_.member_bytes || size > limits_.member_bytes - start)
            return "its member " + shown_name(name) + " holds more than the " +
                   std::to_string(limits_.member_bytes) + " bytes a member may hold";
        length = std::max<std::uintmax_t>(length, start + size);
        if (length > limits_.total_bytes - total_bytes_)
            return "its members hold more than the " + std::to_string(limits_.total_bytes) +
                   " bytes a snapshot file may hold";
        const char* data = static_cast<const char*>(block);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(start + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return "its member " + shown_name(name) + " can't be written: " + error_text(n < 0 ? errno : EIO);
            done += static_cast<std::size_t>(n);
        }
    }
    // A hole at the end is the file's length all the same.
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0)
        return "its member " + shown_name(name) + " can't be written: " + error_text(errno);
    total_bytes_ += length;
    return std::string();
}

} // namespace

std::string shown_name(const std::string& name)
{
    // Whole: a name longer than what a message shows is cut by the caller.
    return telvinor::shown_value(name, '"', std::string::npos);
}

int open_snapshot_file(const std::string& file, std::string& problem)
{
    const int fd = tq_utils_common::open_plain_file(file);
    if (fd < 0)
        problem = errno == EINVAL ? "it is not a plain file" : "it can't be opened: " + error_text(errno);
    return fd;
}

int make_unpack_folder(const std::string& path, std::string& problem)
{
    if (::mkdir(path.c_str(), kFolderMode) != 0) {
        problem = "can't create " + path + ": " + error_text(errno);
        return -1;
    }
    return open_unpack_folder(path, problem);
}

int open_unpack_folder(const std::string& path, std::string& problem)
{
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        problem = "can't open " + path + ": " + error_text(errno);
        return -1;
    }
    std::string why;
    if (!is_own_closed_folder(fd.get(), why)) {
        problem = "can't unpack into " + path + ": " + why;
        return -1;
    }
    return fd.release();
}

std::string unpack_snapshot_archive(int file_fd, int folder_fd, const snapshot_limits& limits)
{
    std::unique_ptr<archive, archive_closer> a(archive_read_new());
    if (!a)
        return "it can't be read: out of memory";
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_fd(a.get(), file_fd, kReadBlock) != ARCHIVE_OK) {
        return read_problem(a.get());
    }
    member_writer writer(a.get(), folder_fd, limits);
    bool first = true;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(a.get(), &entry);
        // Without gzip's header the file is no snapshot file, even if a
        // plain tar is behind it.
        if (first && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
            return "it is not a gzip-compressed file";
        first = false;
        if (status == ARCHIVE_EOF)
            return std::string();
        if (status != ARCHIVE_OK) {
            return read_problem(a.get());
        }
        const std::string problem = writer.write(entry);
        if (!problem.empty())
            return problem;
    }
}

} // namespace tq_snapshot_reader
