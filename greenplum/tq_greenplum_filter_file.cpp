/*
 * Lets a root process read gpadmin's filter files with only gpadmin's rights. gpadmin_file_rights
 * switches the supplementary groups, then the file-system group id, then the file-system user id
 * to gpadmin's (or nobody's), and its destructor puts them back in reverse order.
 * filter_file::open does its stat and open inside one such scope, then checks the descriptor again
 * after the scope ends. next_line serves lines from a 64 KiB buffer that fill refills, never
 * reading past the size the file had at open.
 */
#include "greenplum/tq_greenplum_filter_file.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tq_greenplum_filter {

namespace {

constexpr const char* kAccount = "gpadmin";
// The kernel's overflow ids: an account that owns nothing.
constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;
// Size of filter_file's read buffer; a file of 100000 bytes is read as 65536 and then 34464 bytes.
constexpr std::size_t kReadChunk = 64 * 1024;

// Ids and supplementary groups that gpadmin_file_rights takes; without a gpadmin account the
// defaults stand and the group list stays empty.
struct account {
    uid_t uid = kNobodyUid;
    gid_t gid = kNobodyGid;
    std::vector<gid_t> groups;
};

// Looks gpadmin up, then asks getgrouplist for its groups, starting with room for 16.
account reader_account()
{
    account found;
    if (!gpadmin_ids(found.uid, found.gid))
        return found;
    int count = 16;
    for (;;) {
        found.groups.resize(static_cast<std::size_t>(count));
        const int before = count;
        if (::getgrouplist(kAccount, found.gid, found.groups.data(), &count) >= 0) {
            found.groups.resize(static_cast<std::size_t>(count));
            break;
        }
        // When the room is short, getgrouplist fails and sets count to the size it needs; the room
        // is doubled only when count did not grow, so the loop keeps growing until the call
        // succeeds.
        if (count <= before)
            count = before * 2;
    }
    return found;
}

} // namespace

// Uses the reentrant getpwnam_r with a 16 KiB buffer; a lookup error and a missing account both
// give false and leave uid and gid untouched.
bool gpadmin_ids(uid_t& uid, gid_t& gid)
{
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwnam_r(kAccount, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    uid = entry.pw_uid;
    gid = entry.pw_gid;
    return true;
}

// Saves the current groups, then sets gpadmin's groups, fs group id and fs user id in that order.
// Each *_set_ flag is raised as soon as its id may have changed, so the destructor undoes exactly
// the steps taken even when a later step fails and active_ stays false.
gpadmin_file_rights::gpadmin_file_rights()
{
    const account reader = reader_account();
    // getgroups with size zero only counts the groups, which sizes saved_groups_ for the second
    // call.
    const int count = ::getgroups(0, nullptr);
    if (count < 0) {
        error_ = errno;
        return;
    }
    saved_groups_.resize(static_cast<std::size_t>(count));
    if (count > 0 && ::getgroups(count, saved_groups_.data()) < 0) {
        error_ = errno;
        return;
    }
    if (::setgroups(reader.groups.size(), reader.groups.data()) != 0) {
        error_ = errno;
        return;
    }
    groups_set_ = true;
    // Each call answers the id before it: the second one tells whether the
    // first took effect.
    saved_fsgid_ = static_cast<gid_t>(::setfsgid(reader.gid));
    fsgid_set_ = true;
    if (static_cast<gid_t>(::setfsgid(reader.gid)) != reader.gid) {
        error_ = EPERM;
        return;
    }
    saved_fsuid_ = static_cast<uid_t>(::setfsuid(reader.uid));
    fsuid_set_ = true;
    if (static_cast<uid_t>(::setfsuid(reader.uid)) != reader.uid) {
        error_ = EPERM;
        return;
    }
    active_ = true;
}

// Restores in the reverse order of the constructor: the user id first, then the group id, then the
// groups.
gpadmin_file_rights::~gpadmin_file_rights()
{
    // Taking root's own ids back cannot fail for root.
    if (fsuid_set_)
        ::setfsuid(saved_fsuid_);
    if (fsgid_set_)
        ::setfsgid(saved_fsgid_);
    if (groups_set_)
        static_cast<void>(::setgroups(saved_groups_.size(), saved_groups_.data()));
}

// The path is looked up and opened under gpadmin's rights, which end with the inner block before
// anything else happens; every failure keeps its errno in error_.
filter_file::opened filter_file::open(const std::string& path)
{
    struct stat st {};
    {
        gpadmin_file_rights rights;
        if (!rights.active()) {
            error_ = rights.error();
            return opened::failed;
        }
        if (::stat(path.c_str(), &st) != 0) {
            error_ = errno;
            return opened::failed;
        }
        if (!S_ISREG(st.st_mode))
            return opened::not_regular;
        // Swapped for a FIFO since: the open does not wait for a writer.
        fd_.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (fd_.get() < 0) {
            error_ = errno;
            return opened::failed;
        }
    }
    // fstat checks the object actually opened, because the path may have been replaced between the
    // stat and the open; the size read here caps every later read.
    if (::fstat(fd_.get(), &st) != 0) {
        error_ = errno;
        return opened::failed;
    }
    if (!S_ISREG(st.st_mode))
        return opened::not_regular;
    if (st.st_size > kMaxFileBytes) {
        error_ = EFBIG;
        return opened::failed;
    }
    left_ = st.st_size;
    buffer_.resize(kReadChunk);
    return opened::ok;
}

// Reads at most one chunk, bounded by left_; a zero-byte read means the file shrank, so left_ is
// cleared. True with end_ zero means nothing is left; false only for a read error other than
// EINTR, which is retried.
bool filter_file::fill()
{
    pos_ = 0;
    end_ = 0;
    while (left_ > 0) {
        // Millions of lines take a while: the loop reading them stays stoppable.
        tq_utils_common::dispatch_signal_events();
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(left_, static_cast<off_t>(buffer_.size())));
        const ssize_t n = ::read(fd_.get(), buffer_.data(), want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error_ = errno;
            return false;
        }
        if (n == 0) {
            left_ = 0;
            break;
        }
        left_ -= n;
        end_ = static_cast<std::size_t>(n);
        break;
    }
    return true;
}

// Keeps appending the buffer while it holds no newline, refilling as needed. started records that
// data was seen, so a last line without a newline still comes back as a line, and a file ending in
// a newline gives end on the next call. The length is checked before appending: a line of exactly
// kMaxLineBytes passes, one byte more is too_long. A trailing '\r' stays in the line.
filter_file::line_read filter_file::next_line(std::string& line)
{
    line.clear();
    bool started = false;
    for (;;) {
        if (pos_ == end_) {
            // Without an open descriptor there is nothing to read, so this is reported as failed.
            if (fd_.get() < 0 || !fill())
                return line_read::failed;
            if (pos_ == end_)
                return started ? line_read::line : line_read::end;
        }
        started = true;
        const char* begin = buffer_.data() + pos_;
        const char* stop = buffer_.data() + end_;
        const char* newline = std::find(begin, stop, '\n');
        const std::size_t length = static_cast<std::size_t>(newline - begin);
        if (line.size() + length > kMaxLineBytes)
            return line_read::too_long;
        line.append(begin, length);
        if (newline != stop) {
            pos_ += length + 1;
            return line_read::line;
        }
        pos_ = end_;
    }
}

} // namespace tq_greenplum_filter
