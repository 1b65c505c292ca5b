// A snapshot file read as one gzip member (tq_gzip_member), its tar read by
// libarchive through a callback that bounds what one member's headers may
// take, and its members written one by one.

#include "module/tq_snapshot_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/tq_descriptors.h"
#include "foundation/tq_paths.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_utils_common.h"
#include "module/tq_gzip_member.h"

namespace tq_snapshot_reader {

namespace {

using tq_utils_common::unique_fd;

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;
// A path of the file system at most; the names of a thousand members then
// stay within a few megabytes, and their folders a few thousand deep.
constexpr std::size_t kMaxNameLength = 4096;
// What is handed to libarchive at a time.
constexpr std::size_t kBlock = 64 * 1024;
// What a member takes in the tar beyond its data: its header, a GNU long
// name of a path's length with its own header, and the padding of both.
constexpr std::uintmax_t kHeaderRoom = 16 * 1024;
// tar ends the archive with two zero blocks and pads it to a record of 20.
constexpr std::uintmax_t kTailRoom = 10240;

std::string error_text(int error) { return std::strerror(error); }

// What libarchive reads: the inflated tar, at most kHeaderBudget bytes
// while one member's headers are read (counting what it holds already),
// nothing once the unpack is stopped.
class tar_source {
public:
    tar_source(gzip_member& gzip, const std::function<bool()>& go_on) : gzip_(gzip), go_on_(go_on) {}

    static la_ssize_t callback(archive*, void* self, const void** buffer)
    {
        return static_cast<tar_source*>(self)->next(buffer);
    }

    // The headers of the next member are read from now on, until data():
    // what libarchive was handed and has not consumed counts already.
    void header(archive* a)
    {
        in_header_ = true;
        const la_int64_t consumed = archive_filter_bytes(a, 0);
        header_bytes_ = consumed >= 0 && static_cast<std::uintmax_t>(consumed) < handed_
                            ? static_cast<std::size_t>(handed_ - static_cast<std::uintmax_t>(consumed))
                            : 0;
    }
    void data() { in_header_ = false; }
    bool stopped() const { return stopped_ || gzip_.stopped(); }
    // Why the source failed libarchive, empty when it did not.
    const std::string& problem() const { return problem_; }

private:
    la_ssize_t next(const void** buffer)
    {
        if (go_on_ && !go_on_()) {
            stopped_ = true;
            return ARCHIVE_FATAL;
        }
        std::size_t want = kBlock;
        if (in_header_) {
            if (header_bytes_ >= kHeaderBudget) {
                problem_ = "a member's header is larger than " + std::to_string(kHeaderBudget / 1024) + " KiB";
                return ARCHIVE_FATAL;
            }
            want = std::min(want, kHeaderBudget - header_bytes_);
        }
        const long n = gzip_.read(out_, want);
        if (n < 0) {
            problem_ = gzip_.problem();
            return ARCHIVE_FATAL;
        }
        handed_ += static_cast<std::uintmax_t>(n);
        if (in_header_)
            header_bytes_ += static_cast<std::size_t>(n);
        *buffer = out_;
        return n;
    }

    gzip_member& gzip_;
    const std::function<bool()>& go_on_;
    bool in_header_ = true;
    std::size_t header_bytes_ = 0;
    std::uintmax_t handed_ = 0;
    bool stopped_ = false;
    std::string problem_;
    unsigned char out_[kBlock];
};

// The components of a member's name, "." and empty ones left out; false
// (with the reason) for an absolute name or one that climbs out.
[[nodiscard]] bool split_member_name(const std::string& name, std::vector<std::string>& parts,
                                     std::string& problem)
{
    if (!name.empty() && name.front() == '/') {
        problem = "its member " + shown_name(name) + " has an absolute name";
        return false;
    }
    if (!tq_paths::split_relative(name, parts)) {
        problem = "its member " + shown_name(name) + " has a '..' component";
        return false;
    }
    return true;
}

char type_letter(archive_entry* entry)
{
    if (archive_entry_hardlink(entry) != nullptr)
        return 'h';
    switch (archive_entry_filetype(entry)) {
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

// Why libarchive can't go on: the source's own reason first.
std::string read_problem(archive* a, const tar_source& source)
{
    if (!source.problem().empty())
        return source.problem();
    const char* text = archive_error_string(a);
    if (text == nullptr)
        return "it can't be read as a tar";
    return std::string("it can't be read: ") + text;
}

struct archive_closer {
    void operator()(archive* a) const { archive_read_free(a); }
};

// The members of one archive, written below one folder.
class member_writer {
public:
    member_writer(archive* a, const tar_source& source, int folder_fd, const snapshot_limits& limits)
        : archive_(a), source_(source), folder_fd_(folder_fd), limits_(limits)
    {
    }

    // Empty when the member was written and its data read to their end,
    // else why the file is refused.
    std::string write(archive_entry* entry);

private:
    // Why the member is refused, else empty, with its name's components in
    // `parts` and the name as taken_ holds it in `key`.
    std::string check(archive_entry* entry, const std::string& name, std::vector<std::string>& parts,
                      std::string& key) const;
    // Counts one more entry: false when that is one too many.
    [[nodiscard]] bool count_entry();
    std::string too_many_entries() const;
    std::string open_parent(const std::string& name, const std::vector<std::string>& parts, unique_fd& parent);
    std::string write_folder(const std::string& name, int parent_fd, const std::string& last);
    std::string write_file(archive_entry* entry, const std::string& name, int parent_fd, const std::string& last);
    std::string copy_data(archive_entry* entry, const std::string& name, int fd);
    std::string skip_data();

    archive* archive_;
    const tar_source& source_;
    int folder_fd_;
    snapshot_limits limits_;
    std::set<std::string> taken_;
    std::size_t entries_ = 0;
    std::uintmax_t total_bytes_ = 0;
};

bool member_writer::count_entry() { return ++entries_ <= limits_.entries; }

std::string member_writer::too_many_entries() const
{
    return "it holds more than " + std::to_string(limits_.entries) +
           " entries, counting the folders its members' names imply";
}

std::string member_writer::check(archive_entry* entry, const std::string& name, std::vector<std::string>& parts,
                                 std::string& key) const
{
    const char type = type_letter(entry);
    if (type != '-' && type != 'd')
        return "its member " + shown_name(name) + " is not a plain file or folder (type '" + std::string(1, type) +
               "')";
    // tar czf writes no holes; a map of them is not what this program reads.
    if (archive_entry_sparse_count(entry) > 0)
        return "its member " + shown_name(name) + " is a sparse file";
    if (name.size() > kMaxNameLength)
        return "its member " + shown_name(name) + " has a name longer than " +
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
    if (!count_entry())
        return too_many_entries();
    std::vector<std::string> parts;
    std::string key;
    std::string problem = check(entry, name, parts, key);
    if (!problem.empty())
        return problem;
    taken_.insert(key);
    // The folder unpacked into stands for "./": its owner and mode stay ours.
    if (parts.empty())
        return skip_data();

    unique_fd parent;
    problem = open_parent(name, parts, parent);
    if (!problem.empty())
        return problem;
    if (archive_entry_filetype(entry) == AE_IFDIR) {
        problem = write_folder(name, parent.get(), parts.back());
        return problem.empty() ? skip_data() : problem;
    }
    return write_file(entry, name, parent.get(), parts.back());
}

// The folder that holds the member's last component; the folders missing
// on the way are made, each an entry of its own.
std::string member_writer::open_parent(const std::string& name, const std::vector<std::string>& parts,
                                       unique_fd& parent)
{
    unique_fd current;
    if (!tq_descriptors::duplicate(folder_fd_, current))
        return "its member " + shown_name(name) + " can't be written: " + error_text(errno);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        unique_fd next;
        bool opened = tq_descriptors::open_folder_at(current.get(), parts[i], next);
        if (!opened && errno == ENOENT) {
            if (!count_entry())
                return too_many_entries();
            bool made = false;
            opened = tq_descriptors::make_folder_at(current.get(), parts[i], kFolderMode, next, made);
        }
        if (!opened) {
            if (errno == ENOTDIR || errno == ELOOP)
                return "its member " + shown_name(name) + " lies below a member that is not a folder";
            return "its member " + shown_name(name) + " can't be written: " + error_text(errno);
        }
        current = std::move(next);
    }
    parent = std::move(current);
    return std::string();
}

std::string member_writer::write_folder(const std::string& name, int parent_fd, const std::string& last)
{
    // A folder made earlier for a deeper member is this one.
    unique_fd made_fd;
    bool made = false;
    if (tq_descriptors::make_folder_at(parent_fd, last, kFolderMode, made_fd, made))
        return std::string();
    if (errno == ENOTDIR || errno == ELOOP)
        return "its member " + shown_name(name) + " names what an earlier member took";
    return "its member " + shown_name(name) + " can't be written: " + error_text(errno);
}

std::string member_writer::write_file(archive_entry* entry, const std::string& name, int parent_fd,
                                      const std::string& last)
{
    unique_fd file;
    if (!tq_descriptors::create_file_at(parent_fd, last, kFileMode, file)) {
        const int error = errno;
        if (error == EEXIST)
            return "its member " + shown_name(name) + " names what an earlier member took";
        return "its member " + shown_name(name) + " can't be written: " + error_text(error);
    }
    std::string problem = copy_data(entry, name, file.get());
    if (problem.empty() && ::close(file.release()) != 0)
        problem = "its member " + shown_name(name) + " can't be written: " + error_text(errno);
    return problem;
}

// Writes the member's data in the order the archive holds them, to their
// end, so that the next header is read on its own budget.
std::string member_writer::copy_data(archive_entry* entry, const std::string& name, int fd)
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
            return read_problem(archive_, source_);
        // A hole is a sparse member whose map libarchive did not show.
        if (offset < 0 || static_cast<std::uintmax_t>(offset) != length)
            return "its member " + shown_name(name) + " is a sparse file";
        if (size > limits_.member_bytes - length)
            return "its member " + shown_name(name) + " holds more than the " +
                   std::to_string(limits_.member_bytes) + " bytes a member may hold";
        if (length + size > limits_.total_bytes - total_bytes_)
            return "its members hold more than the " + std::to_string(limits_.total_bytes) +
                   " bytes a snapshot file may hold";
        if (!tq_utils_common::write_all(fd, static_cast<const char*>(block), size))
            return "its member " + shown_name(name) + " can't be written: " + error_text(errno);
        length += size;
    }
    // So is one whose data end before its stated size.
    if (archive_entry_size_is_set(entry) && length != static_cast<std::uintmax_t>(archive_entry_size(entry)))
        return "its member " + shown_name(name) + " is a sparse file";
    total_bytes_ += length;
    return std::string();
}

std::string member_writer::skip_data()
{
    if (archive_read_data_skip(archive_) != ARCHIVE_OK)
        return read_problem(archive_, source_);
    return std::string();
}

// The folder unpacked into, made for root alone and held open with the
// folder that holds it.
struct unpack_folder {
    std::string path;
    unique_fd parent;
    std::string name;
    unique_fd fd;
};

// mkdtemp's new folder <prefix>XXXXXX, other than `avoided`; false with the
// pattern tried and the reason in `problem`.
[[nodiscard]] bool make_fresh_folder(const std::string& prefix, const std::string& avoided, std::string& made,
                                     std::string& problem)
{
    std::vector<std::string> set_aside;
    bool ok = false;
    for (int attempt = 0; attempt < 4 && !ok; ++attempt) {
        std::vector<char> name(prefix.begin(), prefix.end());
        for (const char c : std::string("XXXXXX"))
            name.push_back(c);
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr) {
            problem = "can't create a directory to unpack into: " + std::string(name.data()) + ": " +
                      error_text(errno);
            break;
        }
        made = name.data();
        if (made == avoided)
            set_aside.push_back(made);
        else
            ok = true;
    }
    for (const auto& aside : set_aside)
        ::rmdir(aside.c_str());
    return ok;
}

// Makes and opens the folder the request names; false with the reason.
[[nodiscard]] bool make_unpack_folder(const unpack_request& request, unpack_folder& folder, std::string& problem)
{
    if (request.fresh) {
        if (!make_fresh_folder(request.folder, request.avoided, folder.path, problem))
            return false;
    } else {
        folder.path = request.folder;
    }
    folder.name = tq_paths::name_of(folder.path);
    const std::string above = tq_paths::parent_of(folder.path);
    folder.parent.reset(::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.parent.get() < 0) {
        problem = "can't open " + above + ": " + error_text(errno);
        return false;
    }
    const bool opened =
        request.fresh ? tq_descriptors::adopt_folder_at(folder.parent.get(), folder.name, kFolderMode, folder.fd)
                      : tq_descriptors::make_new_folder_at(folder.parent.get(), folder.name, kFolderMode, folder.fd);
    if (opened)
        return true;
    folder.fd.reset();
    if (errno == ESTALE)
        problem = "can't unpack into " + folder.path + ": it is not a folder of root's";
    else
        problem = (request.fresh ? "can't open " : "can't create ") + folder.path + ": " + error_text(errno);
    return false;
}

// Removes the folder made and all that was written into it.
void remove_unpack_folder(unpack_folder& folder)
{
    if (folder.fd.get() < 0)
        return;
    // Not looked at: what stays is the caller's to remove by name.
    tq_descriptors::tree_failure failed;
    static_cast<void>(tq_descriptors::clear_folder(folder.fd.get(), tq_descriptors::tree_removal{}, failed));
    folder.fd.reset();
    ::unlinkat(folder.parent.get(), folder.name.c_str(), AT_REMOVEDIR);
}

// Reads the gzip tar open at `file_fd` into the folder open at `folder_fd`.
unpack_result::outcome unpack_members(int file_fd, int folder_fd, const unpack_request& request,
                                      std::string& problem)
{
    using outcome = unpack_result::outcome;
    const snapshot_limits& limits = request.limits;
    // The data of every member, the headers of as many entries, the tail.
    const std::uintmax_t bound = limits.total_bytes + limits.entries * kHeaderRoom + kTailRoom;
    gzip_member gzip(file_fd, bound, request.go_on);
    if (!gzip.start()) {
        if (gzip.stopped())
            return outcome::stopped;
        problem = gzip.problem();
        return outcome::refused;
    }
    std::unique_ptr<archive, archive_closer> a(archive_read_new());
    if (!a) {
        problem = "it can't be read: out of memory";
        return outcome::refused;
    }
    // The tar format alone, no filter: a tar that is compressed again is
    // no tar inside gzip.
    archive_read_support_format_tar(a.get());
    tar_source source(gzip, request.go_on);
    const auto refused = [&](std::string why) {
        if (source.stopped())
            return outcome::stopped;
        problem = std::move(why);
        return outcome::refused;
    };
    // libarchive recognises the format as it opens, or at the first header.
    const auto not_tar = [&]() {
        const char* text = archive_error_string(a.get());
        return source.problem().empty() && text != nullptr &&
               std::string(text).rfind("Unrecognized archive format", 0) == 0;
    };
    if (archive_read_open(a.get(), &source, nullptr, &tar_source::callback, nullptr) != ARCHIVE_OK)
        return refused(not_tar() ? "it is not a tar inside gzip" : read_problem(a.get(), source));
    member_writer writer(a.get(), source, folder_fd, limits);
    for (bool first = true;; first = false) {
        archive_entry* entry = nullptr;
        source.header(a.get());
        const int status = archive_read_next_header(a.get(), &entry);
        source.data();
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK) {
            if (first && not_tar())
                return refused("it is not a tar inside gzip");
            return refused(read_problem(a.get(), source));
        }
        std::string why = writer.write(entry);
        if (!why.empty())
            return refused(std::move(why));
    }
    if (!gzip.finish())
        return refused(gzip.problem());
    return outcome::unpacked;
}

} // namespace

std::string shown_name(const std::string& name)
{
    return telvinor::shown_value(name, '"');
}

unpack_result unpack_snapshot_file(const unpack_request& request)
{
    unpack_result result;
    unique_fd file;
    if (!tq_descriptors::open_plain_file(request.file, file)) {
        result.status = unpack_result::outcome::refused;
        result.problem = errno == EINVAL ? "it is not a plain file" : "it can't be opened: " + error_text(errno);
        return result;
    }
    unpack_folder folder;
    const bool made = make_unpack_folder(request, folder, result.problem);
    result.folder = folder.path;
    if (!made) {
        result.status = unpack_result::outcome::failed;
        return result;
    }
    if (request.folder_made)
        request.folder_made(folder.path);
    result.status = unpack_members(file.get(), folder.fd.get(), request, result.problem);
    if (result.status != unpack_result::outcome::unpacked)
        remove_unpack_folder(folder);
    return result;
}

} // namespace tq_snapshot_reader
