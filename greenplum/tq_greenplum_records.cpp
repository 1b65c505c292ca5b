// The checks of a chain record's paths and names before they are used, and
// of the archive name that becomes a path component.

#include "greenplum/tq_greenplum_records.h"

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "foundation/tq_paths.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_strings.h"

namespace {

// A record's value in a reason: in single quotes, at most what a message shows.
std::string shown(const std::string& value) { return telvinor::shown_value(value, '\''); }

// The reader's refusal of a value over its bound, in its words.
std::string too_long(const char* what, const std::string& value, std::size_t limit)
{
    std::string unused;
    return bounded_field{unused, limit, what}.too_long(value.size());
}

// The names between the slashes; repeated slashes give no empty name.
std::vector<std::string> path_components(const std::string& path)
{
    std::vector<std::string> parts;
    for (const auto& part : tq_strings::split(path, "/")) {
        if (!part.empty())
            parts.push_back(part);
    }
    return parts;
}

bool is_plain_name(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.front() == '-')
        return false;
    for (const char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '_' && c != '-' && c != '.')
            return false;
    }
    return true;
}

bool is_timestamp(const std::string& text)
{
    if (text.size() != 14)
        return false;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

// The paths of a record are removed with everything below them: only a
// normalised absolute path of at least two components is taken (repeated
// slashes, as a -d ending in "/" gives, aside).
[[nodiscard]] bool check_path(const std::string& what, const std::string& path, std::string& reason)
{
    const std::string collapsed = tq_paths::collapse_slashes(path);
    if (collapsed.empty() || collapsed == "/") {
        reason = what + " is empty or the root directory: " + shown(path);
        return false;
    }
    if (path.find('\n') != std::string::npos || path.find('\0') != std::string::npos) {
        reason = what + " holds a line break or a NUL character";
        return false;
    }
    if (path.front() != '/') {
        reason = what + " is not an absolute path: " + shown(path);
        return false;
    }
    // "dir/" is what a link named dir leads to.
    if (path.back() == '/') {
        reason = what + " ends in '/': " + shown(path);
        return false;
    }
    const std::vector<std::string> parts = path_components(path);
    for (const auto& part : parts) {
        if (part == "..") {
            reason = what + " has a '..' component: " + shown(path);
            return false;
        }
        if (part == ".") {
            reason = what + " has a '.' component: " + shown(path);
            return false;
        }
    }
    if (parts.size() < 2) {
        reason = what + " has fewer than two components: " + shown(path);
        return false;
    }
    return true;
}

} // namespace

bool is_valid_archive_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\n') == std::string::npos && name.find('\0') == std::string::npos;
}

bool validate_backup_dir_path(const std::string& path, std::string& reason)
{
    return check_path("the backup directory", path, reason);
}

bool validate_backup_metadata(const backup_metadata& record, std::string& reason)
{
    // The name goes to dropdb, createdb and gprestore: the tools would read
    // a leading "-" as an option, and a line break would end the command.
    if (record.dbname.empty() || record.dbname.front() == '-' || telvinor::has_control_character(record.dbname)) {
        reason = "the database name can't be used: " + shown(record.dbname);
        return false;
    }
    if (!validate_backup_dir_path(record.backup_dir, reason))
        return false;
    if (!check_path("the master backup directory", record.master_backup_dir, reason))
        return false;
    if (!is_timestamp(record.timestamp)) {
        reason = "the backup timestamp is not 14 digits: " + shown(record.timestamp);
        return false;
    }
    const std::string backup_dir = tq_paths::collapse_slashes(record.backup_dir);
    const std::string master_dir = tq_paths::collapse_slashes(record.master_backup_dir);
    const std::string prefix = backup_dir + "/";
    const std::vector<std::string> master_parts = path_components(master_dir);
    if (master_dir.compare(0, prefix.size(), prefix) != 0 || master_parts.empty() ||
        master_parts.back() != record.timestamp) {
        reason = "the master backup directory " + shown(record.master_backup_dir) +
                 " is not a directory named after the timestamp inside the backup directory " +
                 shown(record.backup_dir);
        return false;
    }
    // The bounds and the uniqueness the reader holds a record to: what this
    // program writes, it must read back.
    std::set<std::string> hosts;
    for (const auto& segment : record.segments) {
        if (!check_segment_host_name(segment.host, reason))
            return false;
        if (!hosts.insert(segment.host).second) {
            reason = repeated_host_reason(segment.host);
            return false;
        }
        std::set<std::string> names;
        for (const auto& name : segment.segment_names) {
            if (!is_plain_name(name)) {
                reason = "the segment name is not plain: " + shown(name);
                return false;
            }
            if (name.size() > kMaxSegmentNameBytes) {
                reason = too_long("a segment name", name, kMaxSegmentNameBytes);
                return false;
            }
            if (!names.insert(name).second) {
                reason = repeated_segment_reason(segment.host, name);
                return false;
            }
        }
    }
    return true;
}

bool check_segment_host_name(const std::string& host, std::string& reason)
{
    if (!is_plain_name(host)) {
        reason = "the segment host name is not plain: " + shown(host);
        return false;
    }
    if (host.size() > kMaxHostNameBytes) {
        reason = too_long("a segment host name", host, kMaxHostNameBytes);
        return false;
    }
    return true;
}

std::vector<std::string> distinct_hosts(const std::list<gp_segment>& segments)
{
    std::vector<std::string> hosts;
    std::set<std::string> seen;
    for (const auto& segment : segments) {
        if (seen.insert(segment.host).second)
            hosts.push_back(segment.host);
    }
    return hosts;
}

std::string repeated_host_reason(const std::string& host)
{
    return "the segment host " + shown(host) + " is listed twice";
}

std::string repeated_segment_reason(const std::string& host, const std::string& segment)
{
    return "the segment " + shown(segment) + " of the segment host " + shown(host) + " is listed twice";
}

std::string gpbackup_file_name(const std::string& timestamp, const std::string& kind)
{
    return "gpbackup_" + timestamp + "_" + kind;
}
