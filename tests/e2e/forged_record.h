#pragma once
// Records made by hand, for tests that hand the program a record it did not
// write: greenplum.snap as the program writes it (a Boost text archive of
// class version 1), for pack_snapshot (e2e_support.h) to pack.

#include <string>
#include <utility>
#include <vector>

#include "e2e_support.h"

namespace e2e {

struct ForgedRecord {
    std::string dbname;
    std::string timestamp = "20240102030405";
    std::string backup_dir;
    // Empty: <backup_dir>/gpseg-1/backups/<date>/<timestamp>, as gpbackup makes it.
    std::string master_backup_dir;
    std::vector<std::pair<std::string, std::vector<std::string>>> segments = {{"sdw1", {"gpseg0", "gpseg1"}},
                                                                              {"sdw2", {"gpseg2", "gpseg3"}}};
};

// Boost text-archive string: its length, a blank, its characters.
inline std::string archived(const std::string& text) { return std::to_string(text.size()) + " " + text; }

inline std::string record_text(const ForgedRecord& r)
{
    const std::string master =
        r.master_backup_dir.empty()
            ? r.backup_dir + "/gpseg-1/backups/" + r.timestamp.substr(0, 8) + "/" + r.timestamp
            : r.master_backup_dir;
    std::string text = "22 serialization::archive 19 0 1 0 0 0 0 1 " + archived(r.dbname) + " " +
                       archived(r.timestamp) + " " + archived(r.backup_dir) + " " + archived(master) +
                       " 0 0 1 30 5 0 0 " + std::to_string(r.segments.size()) + " 0";
    bool first = true;
    for (const auto& segment : r.segments) {
        // Class information comes with the first object of each type only.
        text += std::string(first ? " 0 0" : "") + " " + archived(segment.first) + (first ? " 0 0" : "") + " " +
                std::to_string(segment.second.size()) + " 0";
        for (const auto& name : segment.second)
            text += " " + archived(name);
        first = false;
    }
    return text + "\n";
}

} // namespace e2e
