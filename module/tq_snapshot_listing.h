#pragma once
// The check of a snapshot file's members from its own listing, before it is
// unpacked: root unpacks it, and a small gzip file can hold a gigabyte.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tq_snapshot_listing {

// What a snapshot file may unpack to.
struct snapshot_limits {
    std::uintmax_t member_bytes;  // one plain file
    std::uintmax_t total_bytes;   // all plain files together
    std::size_t members;          // entries, folders included
};

// A snapshot holds the archiver's meta file, greenplum.snap (read only up to
// 16 MiB) and gpbackup's toc and config yaml files, the toc taking a few
// hundred bytes per table: a database of a million tables stays well inside
// these, and a file of these sizes is no longer a small snapshot file.
inline constexpr snapshot_limits kSnapshotLimits{256u * 1024 * 1024, 512u * 1024 * 1024, 1000};

// The command that lists a snapshot file's members, the file given as one
// shell word: one line per member, the owners as numbers and the name in
// double quotes with C escapes, so that no field of the archive can pass for
// another. tar's complaints are left out.
std::string listing_command(const std::string& quoted_file);

// One line of that listing.
struct listed_member {
    char type = '?';          // the mode's first letter: '-' plain file, 'd' folder, 'l', 'h', 'c'...
    std::uintmax_t size = 0;  // in bytes; 0 when listed as a device number
    std::string name;         // between the double quotes, escapes kept
};

// Reads one line of the listing (without its line end); false when it is not
// one.
[[nodiscard]] bool parse_listing_line(const std::string& line, listed_member& member);

// The members of a listing, fed as it arrives in pieces of any size; only
// the counts and the first problem are kept, however long the listing.
class listing_check {
public:
    explicit listing_check(const snapshot_limits& limits = kSnapshotLimits) : limits_(limits) {}

    void feed(const char* data, std::size_t n);
    // After the last piece: empty when every member may be unpacked,
    // otherwise the first reason why not.
    std::string finish();

private:
    void check_line(const std::string& line);
    void check_member(const listed_member& member);

    snapshot_limits limits_;
    std::string line_;
    std::string problem_;
    std::uintmax_t total_bytes_ = 0;
    std::size_t members_ = 0;
};

} // namespace tq_snapshot_listing
