// Readers of the Greenplum tools' output: gpbackup's version and metadata
// lines, gpstate's hosts, the segment folders gpssh lists, and the layout of
// a backup directory.

#include "greenplum/tq_greenplum_parsers.h"

#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "foundation/tq_quote.h"
#include "foundation/tq_strings.h"

namespace fs = boost::filesystem;

namespace {

// Blank-separated fields as awk reads them; index from 1.
std::string field_of(const std::string& line, std::size_t index)
{
    // Fields are counted from 1, so "a b c" with index 2 gives "b". An index of 0, or one past the
    // last field, gives an empty string.
    std::istringstream in(line);
    std::string field;
    for (std::size_t i = 0; i < index; ++i) {
        if (!(in >> field))
            return std::string();
    }
    return field;
}

// Only the digits at the start are read, so "5+dev" gives 5. At most nine digits are taken so the
// value always fits in std::int32_t (999999999 < 2^31). No leading digit, or more than nine,
// returns false and leaves value unchanged.
[[nodiscard]] bool leading_number(const std::string& piece, std::int32_t& value)
{
    std::size_t digits = 0;
    while (digits < piece.size() && std::isdigit(static_cast<unsigned char>(piece[digits])))
        ++digits;
    if (digits == 0 || digits > 9)
        return false;
    value = static_cast<std::int32_t>(std::stol(piece.substr(0, digits)));
    return true;
}

// A name gpadmin's folder holds, as a reason quotes it: cut, escaped.
std::string shown(const std::string& name) { return telvinor::shown_value(name, '\''); }

bool is_segment_folder_name(const std::string& name)
{
    // "gpseg-1" is the one accepted name with a minus. Otherwise "gpseg" must be followed by one
    // or more digits, so "gpseg12" passes while "gpseg", "gpseg-2" and "gpseg1a" fail.
    if (name == "gpseg-1")
        return true;
    const std::string prefix = "gpseg";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    return name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

bool is_segment_copy_name(const std::string& name)
{
    // The name is split at the first separator, and the part before it must not be empty. The part
    // after it must be a numbered segment folder name, never "gpseg-1".
    const std::size_t at = name.find(kSegmentKeySeparator);
    if (at == std::string::npos || at == 0)
        return false;
    const std::string segment = name.substr(at + std::string(kSegmentKeySeparator).size());
    return segment != "gpseg-1" && is_segment_folder_name(segment);
}

} // namespace

namespace tq_greenplum_parse {

std::vector<std::string> lines_of(const std::string& output)
{
    // Trailing '\r' is removed so that output with CRLF line endings compares like plain lines.
    std::vector<std::string> lines = tq_strings::split_lines(output);
    for (auto& line : lines) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
    }
    return lines;
}

version_result gpbackup_version_of(const std::string& output, gpbackup_version& version, std::string& text)
{
    // Line ends are removed before the search, so the version text is a single run. The match
    // ignores case, but the text is cut from the original string at the found position.
    const std::string joined = tq_strings::without_char(tq_strings::without_newlines(output), '\r');
    const std::string separator = "gpbackup version ";
    const std::size_t at = tq_strings::to_lower(joined).find(separator);
    text = at == std::string::npos ? std::string() : joined.substr(at + separator.size());
    // If the output repeats the banner, everything from the second occurrence onward is dropped,
    // and only the first version is kept.
    const std::size_t next = tq_strings::to_lower(text).find(separator);
    if (next != std::string::npos)
        text.erase(next);
    if (text.empty())
        return version_result::empty;

    const std::vector<std::string> pieces = tq_strings::split(text, ".");
    // The version is parsed into a copy, so a failure on any piece leaves version untouched. For
    // example, "1.x" returns not_a_number with the caller's major, minor and patch unchanged.
    gpbackup_version parsed = version;
    std::int32_t* fields[] = {&parsed.major, &parsed.minor, &parsed.patch};
    for (std::size_t i = 0; i < 3 && i < pieces.size(); ++i) {
        if (!leading_number(pieces[i], *fields[i]))
            return version_result::not_a_number;
    }
    version = parsed;
    return version_result::ok;
}

std::vector<std::string> segment_hosts_of(const std::string& output)
{
    // A std::set removes repeated hosts and returns them sorted, whatever order the lines came in.
    std::set<std::string> hosts;
    for (const auto& line : lines_of(output)) {
        if (line.find("Hostname") == std::string::npos)
            continue;
        const std::string host = field_of(line, 5);
        if (!host.empty())
            hosts.insert(host);
    }
    return std::vector<std::string>(hosts.begin(), hosts.end());
}

std::vector<std::string> segment_names_of(const std::string& output)
{
    std::vector<std::string> names;
    for (const auto& line : lines_of(output)) {
        // Names are kept in listing order, repeats included. Any tenth field containing "gpseg"
        // anywhere is kept, whether or not it is a well-formed segment name.
        if (line.find("gpadmin") == std::string::npos)
            continue;
        const std::string name = field_of(line, 10);
        if (name.find("gpseg") != std::string::npos)
            names.push_back(name);
    }
    return names;
}

bool backup_metadata_of(const std::string& output, std::string& master_backup_dir, std::string& timestamp)
{
    for (const auto& line : lines_of(output)) {
        if (line.find("Metadata will be written to") == std::string::npos)
            continue;
        const std::string separator = "written to ";
        // "...written to" at the very end has no separator and so no path.
        const std::size_t at = tq_strings::to_lower(line).find(separator);
        // For ".../backups/D/T/gpbackup_T_metadata.sql", the master directory is ".../backups/D/T"
        // and the timestamp is "T". Trailing blanks are trimmed first so they do not become part
        // of the file name.
        std::string path = at == std::string::npos ? std::string() : line.substr(at + separator.size());
        while (!path.empty() && (path.back() == ' ' || path.back() == '\t'))
            path.pop_back();
        const fs::path parent = fs::path(path).parent_path();
        master_backup_dir = parent.string();
        timestamp = parent.filename().string();
        // A path with no directory part, such as "/x", gives "/" as the timestamp; that value is
        // cleared. The function still returns true whenever the line was found, even with an empty
        // path.
        if (timestamp == "." || timestamp == "/")
            timestamp.clear();
        return true;
    }
    return false;
}

std::string backup_layout_problem(const std::string& listing)
{
    // An empty listing reports no problem. The first line must be the directory itself, which the
    // printf format shows as "d " with an empty relative path.
    const std::vector<std::string> lines = tq_strings::split_lines(listing);
    if (lines.empty())
        return std::string();
    if (lines.front() != "d ")
        return "it is not a folder";
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // Each further line is "<type letter> <relative path>". Any line too short for both parts,
        // or without the blank after the type, is reported with its text.
        if (line.size() < 3 || line[1] != ' ')
            return "it could not be listed: " + shown(line);
        const char type = line[0];
        const std::string path = line.substr(2);
        const std::size_t slash = path.find('/');
        // When the path has no slash, top is the whole path. That is a first-level entry, which
        // must be a directory.
        const std::string top = path.substr(0, slash);
        const bool copy = is_segment_copy_name(top);
        if (!copy && !is_segment_folder_name(top))
            return "it holds " + shown(top);
        if (slash == std::string::npos) {
            if (type != 'd')
                return shown(top) + " is not a folder";
            continue;
        }
        // A segment copy holds the segment's backup as it was fetched.
        if (copy)
            continue;
        // Below a segment folder, only a directory named exactly "backups" is allowed. The depth
        // limit of two means nothing deeper is ever listed.
        const std::string below = path.substr(slash + 1);
        if (below != "backups")
            return shown(top) + " holds " + shown(below);
        if (type != 'd')
            return shown(path) + " is not a folder";
    }
    return std::string();
}

} // namespace tq_greenplum_parse
