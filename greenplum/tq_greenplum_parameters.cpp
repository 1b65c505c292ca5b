// The Greenplum module's parameters, their listings and the check of their
// combination before a backup.

#include <cstdint>
#include <iostream>
#include <string>
#include <utility>

#include "foundation/tq_logger.h"
#include "greenplum/tq_module_greenplum.h"

namespace {

// Matches only these exact lower-case words, so "True", "1" or "on" count as neither true nor
// false, and the flag keeps its value.
bool is_true_word(const std::string& value)
{
    return value == "t" || value == "true" || value == "y" || value == "yes";
}

// The false words mirror is_true_word: exact lower-case matches only.
bool is_false_word(const std::string& value)
{
    return value == "f" || value == "false" || value == "n" || value == "no";
}

void warn(const std::string& text)
{
    TqLogStream(TqLogLvl::Warning) << text << std::endl;
}

// Help block entry: key, separator, first line, then the continuation lines
// indented by six tabs and two blanks.
void print_option(std::ostream& out, const char* key, const char* separator, const char* first,
                  std::initializer_list<std::string> rest)
{
    // The key and separator go on the first line. Each continuation line starts with six tabs and
    // two blanks so that it lines up under the first line's text.
    out << key << separator << first << "\n";
    for (const auto& line : rest)
        out << "\t\t\t\t\t\t  " << line << "\n";
}

// The bounds shared by the parsers' range checks, their warnings and both help listings.
constexpr std::uint32_t kMaxCompressionLevel = 9;
constexpr std::uint32_t kMinJobs = 1;
constexpr std::uint32_t kMaxJobs = 64;

} // namespace

// A value of compression_level or jobs that is not a number makes std::stoi
// throw; the parameter parser then refuses the command line.
void TqModuleGreenPlum::load_custom_module_parameters()
{
    // The order is required: load_jobs_parameter reads gp_conf.metadata_only as load_content_flags
    // left it, so the jobs check can only turn metadata_only off once the content flags have been
    // read.
    load_content_flags();
    load_compression_parameters();
    load_jobs_parameter();
    load_filter_file_parameters();
}

void TqModuleGreenPlum::load_content_flags()
{
    std::string value;
    // Only a false word changes this flag. Any other value, or none, leaves gp_conf and the record
    // as they were. The flag is written to both, so the record states how the data was laid out.
    if (find_special_param("leaf_partition_data", value) && is_false_word(value)) {
        gp_conf.leaf_partition_data = false;
        current_metadata.leaf_partition_data = false;
    }
    // An incremental backup always ignores data_only with a warning, whatever else is set.
    if (find_special_param("data_only", value) && is_true_word(value)) {
        if (options_.backup_type == backup_incremental) {
            warn("The flag 'data_only' is set, but it cannot be used for incremental backup. This flag will be "
                 "turned off");
        } else {
            gp_conf.data_only = true;
            current_metadata.data_only = true;
        }
    }
    // This is read after data_only, so when both are true, data_only is the one kept and
    // metadata_only is dropped.
    if (find_special_param("metadata_only", value) && is_true_word(value)) {
        if (options_.backup_type == backup_incremental) {
            warn("The flag 'metadata_only' is set, but it cannot be used for incremental backup. This flag will be "
                 "turned off");
        } else if (gp_conf.data_only) {
            warn("Both flags 'data_only' and 'metadata_only' are set, which is wrong. The 'metadata_only' flag will "
                 "be turned off");
        } else {
            gp_conf.metadata_only = true;
            current_metadata.metadata_only = true;
        }
    }
    if (find_special_param("without_globals", value) && is_true_word(value)) {
        gp_conf.without_globals = true;
        current_metadata.without_globals = true;
    }
    // resize_cluster and drop_db only change gp_conf and are not copied into current_metadata.
    // Both appear in list_restore_parameters.
    if (find_special_param("resize_cluster", value) && is_true_word(value))
        gp_conf.resize_cluster = true;
    if (find_special_param("drop_db", value) && is_false_word(value))
        gp_conf.drop_db = false;
}

void TqModuleGreenPlum::load_compression_parameters()
{
    std::string value;
    if (find_special_param("compression_level", value)) {
        // std::stoi reads a leading number, so "3x" gives 3. A negative value wraps on the cast:
        // "-1" becomes 4294967295, which is over 9, so it draws the warning and falls back to 0.
        gp_conf.compression_level = static_cast<std::uint32_t>(std::stoi(value));
        if (gp_conf.compression_level > kMaxCompressionLevel) {
            warn("Selected value '" + std::to_string(gp_conf.compression_level) +
                 "' for parameter 'compression_level' is out of range [0," + std::to_string(kMaxCompressionLevel) +
                 "]");
            warn("The default value will be used: 0 (no-compression)");
            gp_conf.compression_level = 0;
        }
    }
    if (find_special_param("compression_type", value)) {
        gp_conf.compression_type = value;
        // The comparison is case-sensitive: "GZIP" or "Zstd" is replaced by "gzip" with a warning.
        if (value != "gzip" && value != "zstd") {
            warn("Selected wrong value '" + value + "' for parameter 'compression_type'");
            warn("The default value will be used: gzip");
            gp_conf.compression_type = "gzip";
        }
    }
}

void TqModuleGreenPlum::load_jobs_parameter()
{
    std::string value;
    if (!find_special_param("jobs", value))
        return;
    // "0" becomes 1 without a warning. A value over 64, such as "100", or a negative one, such as
    // "-2" (4294967294 after the cast), is reset to 1 rather than capped at 64.
    gp_conf.jobs = static_cast<std::uint32_t>(std::stoi(value));
    if (gp_conf.jobs == 0)
        gp_conf.jobs = kMinJobs;
    if (gp_conf.jobs > kMaxJobs) {
        warn("Selected value '" + std::to_string(gp_conf.jobs) + "' for parameter 'jobs' is out of range [" +
             std::to_string(kMinJobs) + "," + std::to_string(kMaxJobs) + "]");
        warn("The default value will be used: " + std::to_string(kMinJobs));
        gp_conf.jobs = kMinJobs;
    }
    // This check has to run after load_content_flags. It clears metadata_only in gp_conf and in
    // the record together, so the two stay in step.
    if (gp_conf.jobs != 1 && gp_conf.metadata_only) {
        warn("The flag 'metadata_only' is set, but it cannot be used if 'jobs' value is higher than 1");
        warn("Selected " + std::to_string(gp_conf.jobs) + " number of jobs, so this flag will be turned off");
        gp_conf.metadata_only = false;
        current_metadata.metadata_only = false;
    }
}

void TqModuleGreenPlum::load_filter_file_parameters()
{
    std::string value;
    // Each entry pairs a parameter name with a pointer to its gp_conf string. A parameter that is
    // found overwrites the string; one that is absent leaves it untouched.
    for (const auto& filter : gp_conf.filter_files()) {
        if (find_special_param(filter.first, value))
            *filter.second = value;
    }
}

bool TqModuleGreenPlum::check_module_parameters()
{
    constexpr const char* kSig = "bool TqModuleGreenPlum::check_module_parameters()";
    // A template database only draws a warning; the check carries on.
    if (options_.resource == master_db_name) {
        TqLogStream(TqLogLvl::Warning) << kSig
                                       << ": a template database is selected for backup, probably it won't be "
                                          "possible to drop this database at restore time"
                                       << std::endl;
    }
    // The filtering settings are checked before the flag combinations, and a failure there ends
    // the check at once.
    if (!check_filtering_settings()) {
        TqLogStream(TqLogLvl::Error) << kSig << ": filtering settings check failed" << std::endl;
        return false;
    }
    // data_only or metadata_only passes only when leaf_partition_data has been turned off with a
    // false word.
    if ((gp_conf.data_only || gp_conf.metadata_only) && gp_conf.leaf_partition_data) {
        TqLogStream(TqLogLvl::Error) << kSig
                                     << ": option 'leaf_partition_data' is not compatible with 'data_only' option "
                                        "and 'metadata_only' option."
                                     << std::endl;
        return false;
    }
    // Archiving drops the database after the backup: only a backup of all of
    // it may be followed by that.
    if (options_.archiving && options_.archiving_supported &&
        (gp_conf.metadata_only || gp_conf.data_only || current_metadata.filtering)) {
        TqLogStream(TqLogLvl::Error) << kSig
                                     << ": archiving needs a backup of the whole database, it cannot be combined "
                                        "with 'metadata_only', 'data_only' or a filtering file"
                                     << std::endl;
        return false;
    }
    return true;
}

void TqModuleGreenPlum::list_restore_parameters()
{
    std::ostream& out = std::cout;
    // Each entry has the form "name: type :default:description:", one per line, with colons
    // separating the fields.
    out << "resize_cluster: bool :false:Invoke this option to enable restoring data to a cluster that has a "
           "different number of segments than the cluster from which the data was backed up:\n";
    out << "drop_db: bool :true:Invoke this option to drop existing database before restoring it from backup:\n";
    out << "exclude_schema_file: string ::Specifies a text file containing a list of schemas to exclude from "
           "restore:\n";
    out << "exclude_table_file: string ::Specifies a text file containing a list of tables to exclude from "
           "restore:\n";
    out << "include_schema_file: string ::Specifies a text file containing a list of schemas to restore:\n";
    out << "include_table_file: string ::Specifies a text file containing a list of tables to restore:\n";
    // The default field lists every power of two from 1 to 64, joined by "##SEP##":
    // 1##SEP##2##SEP##...##SEP##64. The loop ends when jobs doubles to 128. Because 64 is itself a
    // power of two, it is the last value printed and no separator follows it.
    out << "jobs: integer :";
    for (std::uint32_t jobs = kMinJobs; jobs <= kMaxJobs; jobs *= 2) {
        out << jobs;
        if (jobs < kMaxJobs)
            out << "##SEP##";
    }
    out << ":Specifies the number of parallel connections to use when restoring table data and metadata:\n";
    out.flush();
}

void TqModuleGreenPlum::autonomous_options()
{
    std::ostream& out = std::cout;
    // These texts are shared by several entries below.
    const std::string no_default = "This flag is not set by default.";
    const std::string no_path = "Path to the file is not set by default.";
    print_option(out, "leaf_partition_data", "\t\t : [boolean] \t",
                 "- For partitioned tables, creates one data file per leaf partition instead of ",
                 {"one data file for the entire table (the default).",
                  "Using this option also enables you to specify individual leaf partitions to include in or "
                  "exclude from a backup."});
    print_option(out, "data_only", "\t\t : [boolean] \t",
                 "- Backs up only the table data into CSV files, but does not backup metadata files ",
                 {"needed to recreate the tables and other database objects.", no_default});
    print_option(out, "metadata_only", "\t\t : [boolean] \t",
                 "- Creates only the metadata files (DDL) needed to recreate the database objects,",
                 {"but does not back up the actual table data.", no_default});
    print_option(out, "without_globals", "\t\t : [boolean] \t",
                 "- Omit the global Greenplum Database system objects during backup.", {no_default});
    print_option(out, "resize_cluster", "\t\t : [boolean] \t",
                 "- Invoke this option to enable restoring data to a cluster that has a different number",
                 {"of segments than the cluster from which the data was backed up.", no_default});
    // drop_db gets one more tab than the other short keys, keeping its column aligned with the
    // rest.
    print_option(out, "drop_db", "\t\t\t : [boolean] \t",
                 "- Invoke this option to drop existing database before restoring it from backup.",
                 {"This flag is set by default."});
    print_option(out, "compression_level", "\t : [integer] \t",
                 "- Specifies the compression level (from 0 to 9) used to compress data files.",
                 {"Possible values: [0-" + std::to_string(kMaxCompressionLevel) + "].",
                  "The default is 0 (no compression)."});
    print_option(out, "compression_type", "\t : [string] \t",
                 "- Specifies the compression type ('gzip' or 'zstd') used to compress data files.",
                 {"The default is 'gzip'."});
    print_option(out, "exclude_schema_file", "\t : [string] \t",
                 "- Specifies a text file containing a list of schemas to exclude from the backup.",
                 {"At restore case it specifies a text file containing a list of schemas to exclude from restore.",
                  no_path});
    print_option(out, "exclude_table_file", "\t : [string] \t",
                 "- Specifies a text file containing a list of tables to exclude from the backup.",
                 {"At restore case it specifies a text file containing a list of tables to exclude from restore.",
                  no_path});
    print_option(out, "include_schema_file", "\t : [string] \t",
                 "- Specifies a text file containing a list of schemas to include in the backup.",
                 {"At restore case it specifies a text file containing a list of schemas to restore.", no_path});
    print_option(out, "include_table_file", "\t : [string] \t",
                 "- Specifies a text file containing a list of tables to include in the backup.",
                 {"At restore case it specifies a text file containing a list of tables to restore.", no_path});
    // The range in the jobs text comes from kMinJobs and kMaxJobs, so it always matches what
    // load_jobs_parameter accepts.
    print_option(out, "jobs", "\t\t\t : [integer] \t",
                 "- Specifies the number of parallel connections to use when backing up or",
                 {"restoring table data and metadata.",
                  "Possible values: [" + std::to_string(kMinJobs) + "-" + std::to_string(kMaxJobs) + "].",
                  "By default, gprestore uses " + std::to_string(kMinJobs) + " connection(s)."});
    // Flushed so the whole listing is written out before anything else reaches the stream.
    out.flush();
}
