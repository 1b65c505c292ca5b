#pragma once
// Filter files are gpadmin's: gpbackup and gprestore read them as gpadmin,
// and they live where gpadmin writes (its home is a natural place). Root
// looks at them with gpadmin's rights only, never blocks on one, and reads
// one line within a bound.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "foundation/tq_utils_common.h"

namespace tq_greenplum_filter {

// The longest line read. A schema.table line of two quoted names is at most
// 257 bytes (63 bytes a name, each a doubled quote at worst, two pairs of
// quotes and the dot); 4 KiB is room for any name with blanks around it and
// still a small bound on what one line can take.
constexpr std::size_t kMaxLineBytes = 4096;

// The largest filter file read: a million tables of the longest names take
// about a quarter of it.
constexpr off_t kMaxFileBytes = off_t{1024} * 1024 * 1024;

// gpadmin's user and primary group; false when there is no such account.
[[nodiscard]] bool gpadmin_ids(uid_t& uid, gid_t& gid);

// While it lives, files are looked up and opened with gpadmin's rights: its
// user and group as the file-system ids of this thread, its groups as the
// process's. Without a gpadmin account, with nobody's (65534, no groups).
// Nothing may be logged while it lives: the log file is opened by name too.
class gpadmin_file_rights {
public:
    gpadmin_file_rights();
    ~gpadmin_file_rights();
    gpadmin_file_rights(const gpadmin_file_rights&) = delete;
    gpadmin_file_rights& operator=(const gpadmin_file_rights&) = delete;

    // False when the rights could not be taken (errno in error()): then
    // nothing may be opened.
    bool active() const { return active_; }
    int error() const { return error_; }

private:
    std::vector<gid_t> saved_groups_;
    uid_t saved_fsuid_ = 0;
    gid_t saved_fsgid_ = 0;
    bool groups_set_ = false;
    bool fsgid_set_ = false;
    bool fsuid_set_ = false;
    bool active_ = false;
    int error_ = 0;
};

// A filter file opened with gpadmin's rights and read line by line.
class filter_file {
public:
    enum class opened { ok, not_regular, failed };
    enum class line_read { line, end, too_long, failed };

    filter_file() = default;
    filter_file(const filter_file&) = delete;
    filter_file& operator=(const filter_file&) = delete;

    // ok; not_regular for anything but a plain file (a FIFO or a device is
    // never waited on); failed with the errno in error(), EFBIG for a file
    // larger than kMaxFileBytes.
    [[nodiscard]] opened open(const std::string& path);
    // The next line without its line end, as std::getline gives it; end
    // after the last one. A line longer than kMaxLineBytes is too_long. The
    // file is read up to the size it had when it was opened; before each
    // block the signals recorded meanwhile are served (a pause waits there,
    // a termination request ends the program).
    [[nodiscard]] line_read next_line(std::string& line);
    int error() const { return error_; }

private:
    [[nodiscard]] bool fill();

    tq_utils_common::unique_fd fd_;
    int error_ = 0;
    off_t left_ = 0;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

} // namespace tq_greenplum_filter
