// A record's backup directory is made, handed to gpadmin and removed with
// everything in it on the master and on the segment hosts. Before a road
// does any of that, the folder must be missing or hold nothing but what
// gpbackup and this program put there: "gpseg-1" and "gpseg<N>" folders
// holding a "backups" folder, and the segment copies "<host>___tq___gpseg<N>"
// (on the master, or on every host when the folder is on a shared file
// system).

#include <string>
#include <vector>

#include "foundation/tq_logger.h"
#include "foundation/tq_strings.h"
#include "greenplum/tq_greenplum_parsers.h"
#include "greenplum/tq_module_greenplum.h"

namespace {

constexpr const char* kSegmentKeySeparator = "___tq___";

bool is_segment_folder_name(const std::string& name)
{
    if (name == "gpseg-1")
        return true;
    const std::string prefix = "gpseg";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    return name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

bool is_segment_copy_name(const std::string& name)
{
    const std::size_t at = name.find(kSegmentKeySeparator);
    if (at == std::string::npos || at == 0)
        return false;
    const std::string segment = name.substr(at + std::string(kSegmentKeySeparator).size());
    return segment != "gpseg-1" && is_segment_folder_name(segment);
}

} // namespace

namespace tq_greenplum_parse {

std::string backup_layout_problem(const std::string& listing)
{
    const std::vector<std::string> lines = tq_strings::split_lines(listing);
    if (lines.empty())
        return std::string();
    if (lines.front() != "d ")
        return "it is not a folder";
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.size() < 3 || line[1] != ' ')
            return "it could not be listed: '" + line + "'";
        const char type = line[0];
        const std::string path = line.substr(2);
        const std::size_t slash = path.find('/');
        const std::string top = path.substr(0, slash);
        const bool copy = is_segment_copy_name(top);
        if (!copy && !is_segment_folder_name(top))
            return "it holds '" + top + "'";
        if (slash == std::string::npos) {
            if (type != 'd')
                return "'" + top + "' is not a folder";
            continue;
        }
        // A segment copy holds the segment's backup as it was fetched.
        if (copy)
            continue;
        const std::string below = path.substr(slash + 1);
        if (below != "backups")
            return "'" + top + "' holds '" + below + "'";
        if (type != 'd')
            return "'" + path + "' is not a folder";
    }
    return std::string();
}

} // namespace tq_greenplum_parse

bool TqModuleGreenPlum::check_backup_dir_layout(const char* sig, const std::string& dir,
                                                const std::vector<std::string>& hosts)
{
    std::vector<std::string> places{"localhost"};
    places.insert(places.end(), hosts.begin(), hosts.end());
    for (const auto& host : places) {
        const std::string where = host == "localhost" ? "the master host" : "segment host " + host;
        std::string listing;
        if (list_backup_dir(host, dir, listing) != 0) {
            TqLogStream(TqLogLvl::Error) << sig << ": the backup directory '" << dir << "' on " << where
                                         << " could not be checked" << std::endl;
            return false;
        }
        const std::string problem = tq_greenplum_parse::backup_layout_problem(listing);
        if (!problem.empty()) {
            TqLogStream(TqLogLvl::Error) << sig << ": the backup directory '" << dir << "' on " << where
                                         << " is not a backup of this program: " << problem << std::endl;
            return false;
        }
    }
    return true;
}
