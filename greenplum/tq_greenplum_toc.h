#pragma once
// The readers of a backup's table of contents and of its configuration,
// fed from streams so that tests can give them recorded files.

#include <istream>
#include <set>
#include <string>
#include <utility>

namespace tq_greenplum_parse {

// What a backup's table of contents (gpbackup_<timestamp>_toc.yaml) names,
// unquoted: the schemas of its SCHEMA entries, the schemas its entries
// belong to, and its relations as (schema, name).
struct toc_objects {
    std::set<std::string> schemas;
    std::set<std::string> entry_schemas;
    std::set<std::pair<std::string, std::string>> relations;

    // A schema it has a SCHEMA entry for, or any entry in: a backup of
    // public's functions alone has no SCHEMA entry for public.
    [[nodiscard]] bool holds_schema(const std::string& schema) const;
    [[nodiscard]] bool holds_relation(const std::string& schema, const std::string& name) const;
};

// Reads the schema of every entry of the entry sections, the SCHEMA and
// relation entries of "predataentries" and the entries of "dataentries";
// everything else in the file is passed over. False when a line is longer
// than 1 MiB: the file is then not read further.
[[nodiscard]] bool toc_objects_of(std::istream& yaml, toc_objects& found);

// The database a backup was made of: the top-level "databasename" of its
// gpbackup_<timestamp>_config.yaml. False when the file has none, or when a
// line read before its end is longer than 1 MiB.
[[nodiscard]] bool config_database_name_of(std::istream& yaml, std::string& name);

} // namespace tq_greenplum_parse
