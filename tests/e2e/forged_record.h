#pragma once
// Snapshot files made by hand, for tests that hand the program a record it
// did not write: greenplum.snap as the program writes it (a Boost text
// archive of class version 1), packed with an archiver meta file and the two
// gpbackup yaml files the way a backup packs its snapshot directory.

#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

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

// Packs <dir>/<name>.snap (dir as seen from the test) holding <name>.meta,
// greenplum.snap with `record` and, when asked, the two yaml files of
// `timestamp`. True when tar succeeded.
inline bool pack_snapshot(const std::string& dir, const std::string& name, const std::string& record,
                          const std::string& timestamp, bool with_yaml = true)
{
    const std::string work = dir + "/" + name + ".forge";
    boost::filesystem::create_directories(work);
    write_file(work + "/" + name + ".meta", "key=media1/" + name + "\n");
    write_file(work + "/greenplum.snap", record);
    if (with_yaml) {
        for (const char* kind : {"toc", "config"})
            write_file(work + "/gpbackup_" + timestamp + "_" + kind + ".yaml", "dataentries: []\n");
    }
    const bool packed = run({"/usr/bin/tar", "czf", dir + "/" + name + ".snap", "-C", work, "."}).exit_status == 0;
    boost::system::error_code ec;
    boost::filesystem::remove_all(work, ec);
    return packed;
}

} // namespace e2e
