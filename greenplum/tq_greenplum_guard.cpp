// A record's backup directory is made, handed to gpadmin and removed with
// everything in it on the master and on the segment hosts. Before a road
// does any of that, the folder must be missing or hold nothing but what
// gpbackup and this program put there: "gpseg-1" and "gpseg<N>" folders
// holding a "backups" folder, and the segment copies "<host>___tq___gpseg<N>"
// (on the master, or on every host when the folder is on a shared file
// system).

#include <list>
#include <string>
#include <vector>

#include "foundation/tq_logger.h"
#include "greenplum/tq_greenplum_parsers.h"
#include "greenplum/tq_module_greenplum.h"

bool TqModuleGreenPlum::check_backup_dir_layout(const char* sig, const std::string& dir,
                                                const std::list<gp_segment>& segments)
{
    std::vector<std::string> places{"localhost"};
    for (const auto& segment : segments)
        places.push_back(segment.host);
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
