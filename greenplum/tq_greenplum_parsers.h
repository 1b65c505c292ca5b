#pragma once
// Readers of the Greenplum tools' output, kept free of commands so that they
// can be fed recorded outputs.

#include <string>
#include <vector>

#include "greenplum/tq_greenplum_records.h"

namespace tq_greenplum_parse {

// The lines of a tool's output as std::getline reads them, each without a
// final '\r'.
std::vector<std::string> lines_of(const std::string& output);

enum class version_result { ok, empty, not_a_number };

// "gpbackup --version": the text after "gpbackup version " (any letter case),
// line ends removed; its first three dot-separated pieces are read as decimal
// numbers (leading digits) into major, minor and patch. A missing piece leaves
// its field alone.
[[nodiscard]] version_result gpbackup_version_of(const std::string& output, gpbackup_version& version,
                                                 std::string& text);

// "gpstate -s": the fifth blank-separated field of each line holding
// "Hostname", sorted, without repeats and empty fields.
std::vector<std::string> segment_hosts_of(const std::string& output);

// "gpssh -h HOST -e 'ls -la DIR'": the tenth blank-separated field of each
// line holding "gpadmin", kept when it contains "gpseg", in listing order.
std::vector<std::string> segment_names_of(const std::string& output);

// gpbackup's output: the path after "written to " on the first line holding
// "Metadata will be written to"; the master directory is its parent and the
// timestamp that directory's name. False when there is no such line.
[[nodiscard]] bool backup_metadata_of(const std::string& output, std::string& master_backup_dir,
                                      std::string& timestamp);

// The listing of a record's backup directory ("find DIR -maxdepth 2 -printf
// '%y %P\n'"): empty when the folder is missing or holds only a backup's
// layout ("gpseg-1" and "gpseg<N>" folders holding only "backups", and
// "<host>___tq___gpseg<N>" segment copies), otherwise what is wrong.
std::string backup_layout_problem(const std::string& listing);

} // namespace tq_greenplum_parse
