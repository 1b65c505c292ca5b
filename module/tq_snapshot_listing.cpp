// The check of a snapshot file's members from its own listing.

#include "module/tq_snapshot_listing.h"

#include <cctype>
#include <limits>
#include <sstream>
#include <string>

namespace tq_snapshot_listing {

namespace {

// A member name is at most a path of 4096 characters, each shown as at most
// a four-character escape; anything longer is not a line of the listing.
constexpr std::size_t kMaxLineLength = 32 * 1024;
// What a message shows of a line that can't be read.
constexpr std::size_t kShownLineLength = 200;

// Decimal digits only, and no more than fits.
[[nodiscard]] bool read_size(const std::string& text, std::uintmax_t& value)
{
    if (text.empty())
        return false;
    value = 0;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        const std::uintmax_t digit = static_cast<std::uintmax_t>(c - '0');
        // Rejects before multiplying, so the value never wraps: with a 64-bit maximum of
        // 18446744073709551615, a value of 1844674407370955161 takes a final digit 5 but not 6,
        // since (max - 6) / 10 is 1844674407370955160.
        if (value > (std::numeric_limits<std::uintmax_t>::max() - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

bool has_dot_dot_component(const std::string& name)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = name.find('/', start);
        // Compares each slash-separated component whole, the last one running to the end. "a/../b"
        // matches at its second component; "a/..b" and "..." never match; an empty name compares
        // "" and returns false.
        if (name.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

std::string shown(const std::string& name) { return "\"" + name + "\""; }

} // namespace

std::string listing_command(const std::string& quoted_file)
{
    return "/bin/tar tzvf " + quoted_file + " --numeric-owner --quoting-style=c 2>/dev/null";
}

bool parse_listing_line(const std::string& line, listed_member& member)
{
    // Mode, owner/group, size and the date come before the first double
    // quote, and none of them can hold one.
    const std::size_t open = line.find('"');
    if (open == std::string::npos)
        return false;
    std::istringstream fields(line.substr(0, open));
    std::string mode;
    std::string owner;
    std::string size;
    std::string date;
    // The time after the date is left unread; ten characters is a mode such as "-rw-r--r--".
    if (!(fields >> mode >> owner >> size >> date) || mode.size() != 10)
        return false;
    member.type = mode[0];
    std::uintmax_t bytes = 0;
    // Device entries show "major,minor" where the size stands, which read_size refuses. Those get
    // size 0, while a plain file or folder without a plain number makes the line unreadable.
    if (!read_size(size, bytes)) {
        if (member.type == '-' || member.type == 'd')
            return false;
        bytes = 0;
    }
    member.size = bytes;

    std::size_t close = open + 1;
    // A backslash skips the character after it, so an escaped \" inside the name does not end it.
    // A backslash as the last character steps past the end, which the check below catches.
    while (close < line.size() && line[close] != '"')
        close += line[close] == '\\' ? 2 : 1;
    if (close >= line.size())
        return false;
    member.name = line.substr(open + 1, close - open - 1);
    // Only links are followed by more ("-> target", "link to target").
    return close + 1 == line.size() || (member.type != '-' && member.type != 'd');
}

void listing_check::feed(const char* data, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (data[i] == '\n') {
            check_line(line_);
            line_.clear();
        } else if (line_.size() <= kMaxLineLength) {
            line_ += data[i];
        }
    }
}

std::string listing_check::finish()
{
    // A last line without a line end is checked too.
    if (!line_.empty()) {
        check_line(line_);
        line_.clear();
    }
    return problem_;
}

void listing_check::check_line(const std::string& line)
{
    // Only the first problem is kept: later lines are neither parsed nor counted.
    if (!problem_.empty())
        return;
    listed_member member;
    if (line.size() > kMaxLineLength) {
        problem_ = "a line of its listing is longer than " + std::to_string(kMaxLineLength) + " characters";
        return;
    }
    if (!parse_listing_line(line, member)) {
        problem_ = "a line of its listing can't be read: " + line.substr(0, kShownLineLength);
        return;
    }
    check_member(member);
}

void listing_check::check_member(const listed_member& member)
{
    // Every entry counts, folders and refused types included. With a limit of 1000, the 1001st
    // line sets the problem.
    if (++members_ > limits_.members) {
        problem_ = "it has more than " + std::to_string(limits_.members) + " members";
        return;
    }
    if (member.type != '-' && member.type != 'd') {
        problem_ = "its member " + shown(member.name) + " is not a plain file or folder (type '" +
                   std::string(1, member.type) + "')";
        return;
    }
    if (!member.name.empty() && member.name.front() == '/') {
        problem_ = "its member " + shown(member.name) + " has an absolute name";
        return;
    }
    if (has_dot_dot_component(member.name)) {
        problem_ = "its member " + shown(member.name) + " has a '..' component";
        return;
    }
    // Folders and their listed sizes take no part in the byte limits.
    if (member.type != '-')
        return;
    if (member.size > limits_.member_bytes) {
        problem_ = "its member " + shown(member.name) + " holds " + std::to_string(member.size) +
                   " bytes, more than the " + std::to_string(limits_.member_bytes) + " a member may hold";
        return;
    }
    // Each size is at most member_bytes here, so the sum grows by bounded steps. With 256 MiB and
    // 512 MiB limits, three 200 MiB files pass the first two and fail at the third, at 600 MiB.
    total_bytes_ += member.size;
    if (total_bytes_ > limits_.total_bytes) {
        problem_ = "its members hold more than the " + std::to_string(limits_.total_bytes) +
                   " bytes a snapshot file may hold";
        return;
    }
}

} // namespace tq_snapshot_listing
