// The program's command line as the client daemon meets it: the installed
// binary run under the fixed root (bound over a scratch folder), its exit
// status, standard output and the error lines of its log file.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace {

// Path the installed binary reports for itself; the usage text and the "differential backup is not
// supported" message embed it, so both are compared against this exact string.
const std::string kProgram = "/opt/telvinor/bin/tq_module_greenplum";
// Prefix the program puts before each error raised while parsing options; rows append ": " and the
// message to it, so a change in that signature breaks every parser-error row.
const std::string kSig = "bool TqModuleUniversal::parse_module_options(int, char**, TqModuleOptions&)";
// The last Error line of every refused command line: a signature and message written together with
// no separator between them, compared exactly.
const std::string kMainError = "int main(int, char**)Wrong combination of options";

// A function rather than a constant because it splices kProgram into the text; its result is
// compared byte for byte with standard output for the no-argument row and, followed by
// kOptionTable, for -h.
std::string usage_text()
{
    // Every character matters here, including spacing, brackets and line breaks, because EXPECT_EQ
    // compares the whole output; editing the program's usage text means editing this literal in
    // step.
    return "This utility is a part of Telvinor project\n"
           "Version: 2.1.0.3e001c2\n"
           "Usage: " +
           kProgram +
           "\n"
           "       -V (show version)\n"
           "       -u path_to_old_config:path_to_new_config:path_to_update_config (Update configuration file)\n"
           "       -1 (Full backup supported? It returns 0 if yes)\n"
           "       -2 (Incremental backup supported? It returns 0 if yes)\n"
           "       -3 (Differential backup supported? It returns 0 if yes)\n"
           "       -D (Is client-side deduplication supported? It returns 0 if yes\n"
           "       -a (Does module support archiving? It returns 0 if yes\n"
           "       -h (this message)\n"
           "       -c (list header labels if module is not browsable)\n"
           "       -l (list all resources at this client without headers if module is not browsable)\n"
           "       -L (list all resources at this client with headers if module is not browsable)\n"
           "       -1 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory  [ -m media_server "
           "-T task_id | --autonomous ]-n archive_name [ -z compress_type ] [ -j ] [ -p parallelism ] [ -a ] (create "
           "full backup or make archiving with -a option )\n"
           "       -2 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory [ -m media_server "
           "-T task_id | --autonomous ]-n archive_name -s reference_snapshot [ -z compress_type ] [ -j ] [ -p "
           "parallelism ] (create incremental backup)\n"
           "       -3 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory [ -m media_server "
           "-T task_id | --autonomous ]-n archive_name -s reference_snapshot [ -z compress_type ] [ -j ] [ -p "
           "parallelism ] (create differential backup)\n"
           "       -r record_id [ -m media_server | --autonomous ] [ -C crypto algorithm -k key_file ] [ -p "
           "parallelism ] -d destination_directory [ -i archive_to_patch ] (restore record ID)\n"
           "       -t (check the ability to run the module on this client)\n"
           "       --show-backup-options (show supported module special backup options)\n"
           "       --show-module-properties\n"
           "       -o (List restore options)\n"
           "       --autonomous (Autonomous mode supported? It returns 0 if yes)\n"
           "compress_type: 1 - no compress, 2 - fast, 3 - optimal, 4 - best\n"
           "       Remote replication: \n"
           "       -A resource -B max_block_count [ -C crypto algorithm -k key_file ] -d tmp_operation_directory -m "
           "media_server -T task_id -n archive_name [ -p parallelism ] (create replica) \n"
           "       -R record_id -B max_block_count [ -C crypto algorithm -k key_file ] -d destination_resource -m "
           "media_server [ -p parallelism ] (apply remote replica)\n";
}

// Exact standard output of --show-module-properties; the last line has no trailing "\n", so the
// program's output must end without a newline too.
const std::string kProperties =
    "Module properties:\n"
    "\n"
    "Only one data source backup operation is allowed at one time       : true\n"
    "Does the module support working in the client's autonomous mode    : false\n"
    "Does the module support incremental backup                         : true\n"
    "Does the module support differential backup                        : false\n"
    "Does this module support deduplication                             : true\n"
    "Does this module support archiving                                 : true\n"
    "Location of the restriction list                                   : "
    "/opt/telvinor/etc/telvinor_restriction.list.greenplum";

// The option table that -h prints after the usage text: the 44 options in
// their order, with their descriptions, as the option parser lays them out.
const std::string kOptionTable =
    "Options description:\n"
    "  -h [ --help ]                         this message\n"
    "  -V [ --version ]                      show version\n"
    "  -u [ --update-config ] arg            Update configuration file. Format: \n"
    "                                        '<old config>:<new config>:<update \n"
    "                                        config>' (Old config and/or update \n"
    "                                        config may be empty. New config must \n"
    "                                        be)\n"
    "  -1 [ --full ]                         Define full backup\n"
    "  -2 [ --incr ]                         Define inc backup\n"
    "  -3 [ --diff ]                         Define diff backup\n"
    "  --autonomous                          Autonomous mode\n"
    "  --show-backup-options                 Show special backup options for \n"
    "                                        autonomous mode\n"
    "  --show-module-properties              Show module properties\n"
    "  -A [ --create-replica ] arg           Create a replica of resource\n"
    "  -a [ --is-archiving-supported ]       Is archiving supported?\n"
    "  -b [ --backup ] arg                   Backup a resource\n"
    "  -B [ --backup_list ] arg              Path to a json file containing list of \n"
    "                                        resources to backup\n"
    "  -C [ --crypto ] arg                   Crypto algorithm\n"
    "  -c [ --list-headers ]                 List headers, if module is not \n"
    "                                        browsable\n"
    "  -D [ --is-dedup-supported ]           Is deduplication supported?\n"
    "  -d [ --tmp-operation-directory ] arg  Temporary operation directory\n"
    "  -e [ --module-params ] arg            Module parameters\n"
    "  -i [ --archive-to-patch ] arg         Archive to patch\n"
    "  -j [ --local-restrictions ]           Enable local restrictions\n"
    "  -k [ --key-file ] arg                 Crypto algorithm\n"
    "  -l [ --list-all-resource ]            List all resource, if module is not \n"
    "                                        browsable\n"
    "  -L [ --list-all-resource--with-headers ] \n"
    "                                        List all resource with headers, if \n"
    "                                        module is not browsable\n"
    "  -m [ --media-server ] arg             Define media server\n"
    "  -n [ --archive-name ] arg             Define created archive name\n"
    "  -M [ --meta-file ] arg                Define meta or snapshot file name\n"
    "  -p [ --parallelism ] arg              Parallelism\n"
    "  -R [ --apply-replica ] arg            Apply replica record ID\n"
    "  -r [ --restore ] arg                  Restore record ID\n"
    "  -s [ --reference-snapshot ] arg       Reference snapshot\n"
    "  -T [ --task-id ] arg                  Task ID\n"
    "  -t [ --check-client ]                 Check whether the module can work on \n"
    "                                        the client\n"
    "  -z [ --compress ] arg                 Compress\n"
    "  -f [ --granular-list ] arg            List of files for granular restore\n"
    "  -g [ --granular-entities ] arg        List of entities for granular restore\n"
    "  --dgst                                generate signature for backup\n"
    "  -o [ --restore-parameters ]           List restore parameters\n"
    "  -G [ --memory-threshold ] arg         Allowed amount of memory\n"
    "  --delete_from_client_defined_storage arg\n"
    "                                        Delete the backup according to the json\n"
    "                                        content from client defined storage\n"
    "  --verify_in_client_defined_storage    Verify the backup according to the json\n"
    "                                        content in client defined storage\n"
    "  --need_esign                          Check if esign info is needed for \n"
    "                                        operation\n"
    "  --sign_hash arg                       Signature hash\n"
    "  --esign arg                           Signature json\n"
    "  --client-archive arg                  Archive name for client restore.\n"
    "\n";

// The program installed under a scratch root, run as the daemon runs it.
struct Installed : module_test::InstalledModule {
    // TQ_MODULE_BINARY is a build-time macro naming the binary under test; each Installed object
    // is a separate install with its own root and log, so tests that build one per case keep the
    // logs of different runs apart.
    Installed() : InstalledModule(TQ_MODULE_BINARY) {}
};

// Exact -o output: one line per parameter with colon-separated fields (name, type, default or
// choices, description) ending in a colon; the choices for jobs are joined with the "##SEP##"
// token.
const std::string kRestoreParameters =
    "resize_cluster: bool :false:Invoke this option to enable restoring data to a cluster that has a different "
    "number of segments than the cluster from which the data was backed up:\n"
    "drop_db: bool :true:Invoke this option to drop existing database before restoring it from backup:\n"
    "exclude_schema_file: string ::Specifies a text file containing a list of schemas to exclude from restore:\n"
    "exclude_table_file: string ::Specifies a text file containing a list of tables to exclude from restore:\n"
    "include_schema_file: string ::Specifies a text file containing a list of schemas to restore:\n"
    "include_table_file: string ::Specifies a text file containing a list of tables to restore:\n"
    "jobs: integer :1##SEP##2##SEP##4##SEP##8##SEP##16##SEP##32##SEP##64:Specifies the number of parallel "
    "connections to use when restoring table data and metadata:\n";

// Builds the --show-backup-options output from a table so the tab alignment of every row is laid
// out in one place instead of in one long literal.
std::string backup_options_text()
{
    // One printed option: its key, the tab run that aligns the type column (its length varies with
    // the key's length), the first description line and any continuation lines.
    struct Entry {
        const char* key;
        const char* separator;
        const char* first;
        std::vector<const char*> more;
    };
    // Entries stay in the order the program prints them; reordering them changes the expected
    // output.
    const std::vector<Entry> entries = {
        {"leaf_partition_data", "\t\t : [boolean] \t",
         "- For partitioned tables, creates one data file per leaf partition instead of ",
         {"one data file for the entire table (the default).",
          "Using this option also enables you to specify individual leaf partitions to include in or exclude from a "
          "backup."}},
        {"data_only", "\t\t : [boolean] \t",
         "- Backs up only the table data into CSV files, but does not backup metadata files ",
         {"needed to recreate the tables and other database objects.", "This flag is not set by default."}},
        {"metadata_only", "\t\t : [boolean] \t",
         "- Creates only the metadata files (DDL) needed to recreate the database objects,",
         {"but does not back up the actual table data.", "This flag is not set by default."}},
        {"without_globals", "\t\t : [boolean] \t", "- Omit the global Greenplum Database system objects during backup.",
         {"This flag is not set by default."}},
        {"resize_cluster", "\t\t : [boolean] \t",
         "- Invoke this option to enable restoring data to a cluster that has a different number",
         {"of segments than the cluster from which the data was backed up.", "This flag is not set by default."}},
        {"drop_db", "\t\t\t : [boolean] \t",
         "- Invoke this option to drop existing database before restoring it from backup.",
         {"This flag is set by default."}},
        {"compression_level", "\t : [integer] \t",
         "- Specifies the compression level (from 0 to 9) used to compress data files.",
         {"Possible values: [0-9].", "The default is 0 (no compression)."}},
        {"compression_type", "\t : [string] \t",
         "- Specifies the compression type ('gzip' or 'zstd') used to compress data files.",
         {"The default is 'gzip'."}},
        {"exclude_schema_file", "\t : [string] \t",
         "- Specifies a text file containing a list of schemas to exclude from the backup.",
         {"At restore case it specifies a text file containing a list of schemas to exclude from restore.",
          "Path to the file is not set by default."}},
        {"exclude_table_file", "\t : [string] \t",
         "- Specifies a text file containing a list of tables to exclude from the backup.",
         {"At restore case it specifies a text file containing a list of tables to exclude from restore.",
          "Path to the file is not set by default."}},
        {"include_schema_file", "\t : [string] \t",
         "- Specifies a text file containing a list of schemas to include in the backup.",
         {"At restore case it specifies a text file containing a list of schemas to restore.",
          "Path to the file is not set by default."}},
        {"include_table_file", "\t : [string] \t",
         "- Specifies a text file containing a list of tables to include in the backup.",
         {"At restore case it specifies a text file containing a list of tables to restore.",
          "Path to the file is not set by default."}},
        {"jobs", "\t\t\t : [integer] \t", "- Specifies the number of parallel connections to use when backing up or",
         {"restoring table data and metadata.", "Possible values: [1-64].",
          "By default, gprestore uses 1 connection(s)."}},
    };
    // Accumulates the whole expected output; an empty table would give an empty string.
    std::string text;
    // Each entry yields one head line and then one line per continuation; for example the
    // without_globals entry gives "without_globals\t\t : [boolean] \t- Omit ...\n" followed by six
    // tabs, two spaces, "This flag is not set by default." and a newline.
    for (const auto& e : entries) {
        // The key, separator and first line are joined with no added space, so the separator must
        // carry all the spacing between the key and the description.
        text += std::string(e.key) + e.separator + e.first + "\n";
        for (const char* line : e.more)
            text += std::string("\t\t\t\t\t\t  ") + line + "\n";
    }
    // Every line, the last one included, ends in "\n".
    return text;
}

// One row of the parameterised table: the arguments, the expected exit status, the exact standard
// output and the expected log errors.
struct Case {
    const char* name;
    std::vector<std::string> args;
    // Exit status the daemon reads: 0 means success or "yes", 14 a refused command line, and 3 the
    // unsupported differential backup.
    int status;
    std::string out;                  // exact standard output
    std::vector<std::string> errors;  // exact Error messages of the log; a trailing '*' matches a prefix
};

// gtest finds this PrintTo by argument-dependent lookup and uses it when it prints a parameter in
// failure messages; printing only the name keeps those messages short instead of dumping every
// field.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Compares the log's Error messages with the expected ones in order; name only labels the
// failures.
void expect_errors(const std::vector<std::string>& expected, const std::vector<std::string>& actual,
                   const std::string& name)
{
    // The counts must agree before any element is compared; ASSERT_EQ in a void helper returns
    // from the helper only, so the caller's later checks still run.
    ASSERT_EQ(expected.size(), actual.size()) << name << ": " << ::testing::PrintToString(actual);
    // Checks pairwise by position, so the same messages in a different order fail.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string& e = expected[i];
        // The empty check keeps back() off an empty string; an empty expected entry is compared
        // exactly.
        if (!e.empty() && e.back() == '*')
            EXPECT_EQ(0u, actual[i].rfind(e.substr(0, e.size() - 1), 0)) << name << ": " << actual[i];
        else
            EXPECT_EQ(e, actual[i]) << name;
    }
}

// Each row runs in a fresh install; the rows cover answering queries, refusing options and
// combinations, and the module-parameter range checks.
std::vector<Case> cases()
{
    // The first of the three Error lines logged when -B names an absent file; it is kept in a
    // variable only because it is long.
    const std::string resource_list_missing = "bool ResourceList::parse_json_file(const string&): resource list file "
                                              "does not exist: /nonexistent/list.json";
    // In refused rows the specific error comes first and kMainError last; rows that end with 14
    // and no Error lines (such as --autonomous, or the --need_esign rows) show a status without a
    // logged refusal.
    return {
        // A run without arguments must not look like success.
        {"no arguments", {}, 14, usage_text(), {kMainError}},
        {"version", {"-V"}, 0, "2.1.0\n", {}},
        {"version long", {"--version"}, 0, "2.1.0\n", {}},
        // Option names may be shortened while they stay unique.
        {"version prefix", {"--vers"}, 0, "2.1.0\n", {}},
        {"ambiguous prefix", {"--ver"}, 14, "", {kSig + ": option '--ver' is ambiguous*", kMainError}},
        {"repeated switch", {"-V", "-V"}, 14, "", {kSig + ": option '--version' cannot be specified more than once", kMainError}},
        {"repeated value", {"-b", "x", "-b", "y"}, 14, "", {kSig + ": option '--backup' cannot be specified more than once", kMainError}},
        {"unknown option", {"--bogus"}, 14, "", {kSig + ": unrecognised option '--bogus'", kMainError}},
        {"malformed number", {"-V", "-p", "abc"}, 14, "", {kSig + ": the argument ('abc') for option '--parallelism' is invalid", kMainError}},
        {"header labels", {"-c"}, 0, "Database Name\n", {}},
        {"full supported", {"-1"}, 0, "", {}},
        {"incremental supported", {"-2"}, 0, "", {}},
        {"differential not supported", {"-3"}, 3, "", {": differential backup is not supported by module " + kProgram}},
        {"dedup supported", {"-D"}, 0, "", {}},
        {"archiving supported", {"-a"}, 0, "", {}},
        {"autonomous not supported", {"--autonomous"}, 14, "", {}},
        {"module properties", {"--show-module-properties"}, 0, kProperties, {}},
        {"restore parameters", {"-o"}, 0, kRestoreParameters, {}},
        {"backup options", {"--show-backup-options"}, 0, backup_options_text(), {}},
        {"two backup types", {"-1", "-2"}, 14, "", {kMainError}},
        {"backup and restore", {"-b", "db", "-r", "5"}, 14, "", {kMainError}},
        {"version and check", {"-V", "-t"}, 14, "", {kMainError}},
        {"empty resource", {"-b", ""}, 14, "", {"Resource is empty", kMainError}},
        {"empty replica resource", {"-A", ""}, 14, "", {"Resource is empty", kMainError}},
        {"empty resource list", {"-B", ""}, 14, "", {kSig + ": resource is empty", kMainError}},
        {"missing resource list", {"-B", "/nonexistent/list.json"}, 14, "",
         {resource_list_missing, kSig + ": can't parse json file: /nonexistent/list.json", kMainError}},
        {"empty record id", {"-r", ""}, 14, "",
         {"You must define restore object, record ID in server mode or archive file for authonomous mode", kMainError}},
        {"empty replica record", {"-R", ""}, 14, "", {"Record ID is empty", kMainError}},
        {"task id with a query", {"-t", "-T", "5"}, 14, "", {"Operation 1 incompatible with task ID", kMainError}},
        {"task id without media server", {"-b", "db", "-T", "5"}, 14, "",
         {"You must define media-server before task ID", kMainError}},
        {"autonomous with media server", {"-b", "db", "-m", "srv", "--autonomous"}, 14, "",
         {"Can't use media server with autonomous mode", kMainError}},
        {"archiving of an incremental", {"-2", "-b", "db", "-a"}, 14, "", {kMainError}},
        {"granular list without restore", {"-b", "db", "-f", "files"}, 14, "",
         {"The '-r' option must also be specified for granular restore", kMainError}},
        {"reference snapshot for a full backup", {"-1", "-b", "db", "-s", "ref.snap"}, 14, "",
         {"Reference snapshot cannot be defined for full backup.", kMainError}},
        {"compression with a query", {"-V", "-z", "3"}, 14, "", {kMainError}},
        {"directory with a query", {"-V", "-d", "/tmp"}, 14, "", {kMainError}},
        {"parameters with a query", {"-c", "-e", "a:b"}, 14, "", {kMainError}},
        {"restrictions with a restore", {"-r", "5", "-j"}, 14, "", {kMainError}},
        {"archive name with a restore", {"-r", "5", "-n", "x"}, 14, "", {kMainError}},
        {"media server with a query", {"-D", "-m", "srv"}, 14, "", {kMainError}},
        {"restore parameters with another operation", {"-V", "-o"}, 14, "", {kMainError}},
        {"archiving flag with restore", {"-r", "5", "-a"}, 14, "", {kMainError}},
        {"reference snapshot with a restore", {"-r", "5", "-2", "-s", "x.snap"}, 14, "", {kMainError}},
        // A module parameter that must be a number refuses the command line.
        {"non-numeric hash length", {"-b", "db", "-e", "tqd_hash_length:abc"}, 14, "", {kSig + ": stoul", kMainError}},
        // A 32-bit parameter too large for 32 bits must not reach the archiver cut short.
        {"hash length over 32 bits", {"-b", "db", "-e", "tqd_hash_length:4294967296"}, 14, "", {kSig + ": stoul", kMainError}},
        {"block size over 32 bits", {"-b", "db", "-e", "tqd_block_size:4294967296"}, 14, "", {kSig + ": stoul", kMainError}},
        {"negative block size", {"-b", "db", "-e", "tqd_block_size:-1"}, 14, "", {kSig + ": stoul", kMainError}},
        {"largest 32-bit parameters", {"--need_esign", "-b", "db", "--autonomous", "-T", "5", "-e",
                                       "tqd_hash_length:4294967295,tqd_block_size:4294967295"}, 14, "", {}},
        // Accepted combinations that end before any work: the e-signature question.
        {"esign question for verify", {"--need_esign", "--verify_in_client_defined_storage"}, 0, "", {}},
        {"esign question for backup", {"--need_esign", "-b", "db", "--autonomous", "-T", "5"}, 14, "", {}},
        {"archiving notice", {"--need_esign", "-1", "-b", "db", "-a"}, 14,
         "Archiving mode: the module '" + kProgram + "' will delete the resource after the task is completed\n", {}},
        // Options each operation allows: accepted (no refusal in the log; the
        // e-signature question then ends the run) or refused.
        {"storage operation takes -e and -T without -m",
         {"--need_esign", "--verify_in_client_defined_storage", "-e", "a:b", "-T", "5"}, 0, "", {}},
        {"delete takes -e and -T", {"--need_esign", "--delete_from_client_defined_storage", "{}", "-e", "a:b", "-T", "5"},
         14, "", {}},
        {"incremental takes a reference snapshot", {"--need_esign", "-2", "-b", "db", "-s", "r.snap"}, 14, "", {}},
        {"restore takes -z, -d, -m, -T and -f",
         {"--need_esign", "-r", "5", "-z", "3", "-d", "/x", "-m", "srv", "-T", "7", "-f", "files"}, 14, "", {}},
        {"replica takes -j and -n", {"--need_esign", "-A", "db", "-j", "-n", "x"}, 14, "", {}},
        {"apply replica takes -m, -T and -d", {"--need_esign", "-R", "5", "-m", "srv", "-T", "7", "-d", "/x"}, 14, "",
         {}},
        {"restore takes --autonomous", {"--need_esign", "-r", "5", "--autonomous"}, 14, "", {}},
        {"replica refuses --autonomous", {"-A", "db", "--autonomous"}, 14, "", {kMainError}},
        {"apply replica needs -m before -T", {"-R", "5", "-T", "7"}, 14, "",
         {"You must define media-server before task ID", kMainError}},
        {"restore parameters refuse -d", {"-o", "-d", "/x"}, 14, "", {kMainError}},
        {"storage operation refuses -d", {"--verify_in_client_defined_storage", "-d", "/x"}, 14, "", {kMainError}},
        {"reference snapshot with a replica", {"-2", "-A", "db", "-s", "r.snap"}, 14, "", {kMainError}},
        {"digest flag ignored", {"-V", "--dgst"}, 0, "2.1.0\n", {}},
        {"free options with a query", {"-V", "--sign_hash", "sha256", "-k", "key", "-C", "gost", "-G", "5"}, 0,
         "2.1.0\n", {}},
    };
}

// Parameterised fixture; each Case from cases() becomes one instance of the test below.
class CommandLine : public ::testing::TestWithParam<Case> {};

// Each row: the exit status the daemon reads, the exact output, the exact
// error lines; a refused command line must never run an operation.
TEST_P(CommandLine, AnswersAsTheDaemonExpects)
{
    // GetParam returns the row this instance was generated for.
    const Case& c = GetParam();
    Installed program;
    // Runs the binary with exactly the row's arguments and collects its exit status, standard
    // output and standard error.
    const e2e::RunResult r = program.run(c.args);
    // A run that timed out has no meaningful status or output, so the remaining checks are skipped
    // for it.
    ASSERT_FALSE(r.timed_out) << c.name;
    // Both streams are printed on a mismatch, so a wrong status shows what the program said.
    EXPECT_EQ(c.status, r.exit_status) << c.name << "\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
    EXPECT_EQ(c.out, r.out) << c.name;
    // Only messages at the "Error" level of this install's log are compared; Info and Warning
    // lines are ignored.
    expect_errors(c.errors, e2e::log_messages(program.log, "Error"), c.name);
    // Errors go to standard error too.
    for (const auto& e : c.errors) {
        // Starred entries are skipped here because only their prefix is known; each exact entry
        // must appear somewhere in standard error.
        if (e.back() != '*') {
            EXPECT_NE(std::string::npos, r.err.find(e)) << c.name << ": " << r.err;
        }
    }
}

// Generates one test per row; the lambda supplies the test names.
INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // gtest requires generated names that are unique and made only of
                             // letters, digits and underscores; they are formed from each row's
                             // name by passing it through module_test::case_name.
                             return module_test::case_name(info.param.name);
                         });

// Guards against a run without an operation directory acting anywhere, and
// against its refusal reading as a path problem ("'' is not an absolute
// path"): a backup ends with 4, a restore and an apply-replica with 7, each
// saying that no -d was given, and no tool runs.
TEST(CommandLineOperationDirectory, MissingDirectoryIsNamed)
{
    // Signature prefix of errors from the operation-directory check, used in the restore and
    // apply-replica expectations.
    const std::string ground = "bool TqModuleUniversal::check_operation_directory_ground()";
    // A local table: each row holds the arguments, the expected status and the single expected
    // Error line; none of the argument lists has -d.
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string error;
    } cases[] = {
        {"backup", {"-b", "db", "-n", "a", "-m", "srv", "-T", "7"}, 4,
         "Backup module: you must define tmp_operation_directory directory."},
        {"restore", {"-r", "5", "-m", "srv", "-T", "7", "-e", "last:true"}, 7,
         ground + ": no operation directory (-d) was given"},
        {"apply replica", {"-R", "5", "-M", "/x/a.snap", "-m", "srv", "-T", "7"}, 7,
         ground + ": no operation directory (-d) was given"},
    };
    // Each case gets its own install, so logs and files don't carry over between cases.
    for (const auto& c : cases) {
        // A fresh root for this case alone.
        Installed program;
        // Gives task 7, named by -T in every case, a secret file under the scratch root, so each
        // run has that file in place when it reaches the directory check.
        boost::filesystem::create_directories(program.root + "/var/tasks");
        e2e::write_file(program.root + "/var/tasks/task_secret_7", "secret\n");
        // Runs through the helper, which also reports whether the run timed out.
        const e2e::RunResult r = program.run(c.args);
        ASSERT_FALSE(r.timed_out) << c.name;
        EXPECT_EQ(c.status, r.exit_status) << c.name << "\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
        // Standard output must start with the PID line.
        EXPECT_EQ(0u, r.out.rfind("MODULE PID:", 0)) << c.name << ": " << r.out;
        // Exactly one newline, so the PID line is all that was printed and no operation produced
        // output.
        EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << c.name << ": " << r.out;
        // The log must hold exactly one Error, this case's message; any second error, such as a
        // path complaint, fails the check.
        EXPECT_EQ(std::vector<std::string>{c.error}, e2e::log_messages(program.log, "Error")) << c.name;
        // The same message must also reach standard error.
        EXPECT_NE(std::string::npos, r.err.find(c.error)) << c.name << ": " << r.err;
    }
}

// -h prints the usage and the whole option table (every option in its order,
// with its description) and ends with 1 (no operation).
TEST(CommandLineHelp, PrintsUsageAndOptionTable)
{
    // A fresh install with an empty log.
    Installed program;
    // -h alone, with no other option.
    const e2e::RunResult r = program.run({"-h"});
    // 1 is -h's status, distinct from 0 for a "yes" answer and 14 for a refusal.
    EXPECT_EQ(1, r.exit_status);
    // Usage and option table are concatenated with nothing between them, so the usage's final "\n"
    // is the only separator.
    EXPECT_EQ(usage_text() + kOptionTable, r.out);
    // Help is not an error: the log holds no Error lines.
    EXPECT_TRUE(e2e::log_messages(program.log, "Error").empty());
}

// A value or an option name that holds one of the option parser's
// placeholders must not loop the usage error's text (the program spun
// forever on "-p %value%"): each typed option, short and long, and unknown
// names give the usage error with the raw text and exit 14 within a second.
TEST(CommandLinePlaceholders, UsageErrorForEveryValue)
{
    // Strings shaped like the option parser's placeholders, plus "%%" and a lone "%"; each one is
    // passed raw and must appear verbatim in the message.
    const std::vector<std::string> values = {"%value%",        "%canonical_option%", "%original_token%", "%option%",
                                             "%prefix_option%", "%%",                 "%"};
    // An option that takes a typed value, by its short and long name.
    struct Typed {
        const char* short_name;
        const char* long_name;
    };
    // The three options whose value is parsed as a number, so each placeholder is an invalid value
    // for them.
    const Typed typed[] = {{"-p", "parallelism"}, {"-z", "compress"}, {"-G", "memory-threshold"}};
    // One run: its arguments and the first expected Error line.
    struct Row {
        std::vector<std::string> args;
        std::string error;
    };
    // 7 values times (3 options × 2 forms + 1 unknown name) gives 49 rows.
    std::vector<Row> rows;
    // For each value, every typed option in its short form and its --long=value form, then the
    // value used as an option name.
    for (const auto& value : values) {
        for (const auto& t : typed) {
            // The message always names the long option, even when the short form was typed.
            const std::string error =
                kSig + ": the argument ('" + value + "') for option '--" + t.long_name + "' is invalid";
            // The leading -V gives the command line an operation, so the refusal comes from the
            // value alone.
            rows.push_back({{"-V", t.short_name, value}, error});
            rows.push_back({{"-V", "--" + std::string(t.long_name) + "=" + value}, error});
        }
        // An unknown name gives "unrecognised option" with the text exactly as typed after "--".
        rows.push_back({{"--" + value}, kSig + ": unrecognised option '--" + value + "'"});
    }
    // One install serves all rows; the log is removed before each run so every row sees only its
    // own messages.
    Installed program;
    for (const Row& row : rows) {
        const std::string name = ::testing::PrintToString(row.args);
        // Receives the removal error so that an absent log (the first row) does not throw.
        boost::system::error_code ec;
        // Clears earlier rows' messages before this run.
        boost::filesystem::remove(program.log, ec);
        const auto started = std::chrono::steady_clock::now();
        // The run is made directly, with a 10-second limit, so its duration can be measured here.
        const e2e::RunResult r = e2e::run(program.argv(row.args), std::chrono::seconds(10));
        // Wall-clock time of the whole run.
        const auto took = std::chrono::steady_clock::now() - started;
        // Hitting the 10-second limit means the program never ended, and the row stops here.
        ASSERT_FALSE(r.timed_out) << name << ": no end";
        // A normal refusal must take under a second; a slower run also fails the row.
        EXPECT_LT(took, std::chrono::seconds(1)) << name;
        // 14 is the status of a refused command line.
        EXPECT_EQ(14, r.exit_status) << name << "\n" << r.err;
        // Nothing is printed on standard output.
        EXPECT_EQ("", r.out) << name;
        // Exactly two errors: the parser message, then kMainError.
        expect_errors({row.error, kMainError}, e2e::log_messages(program.log, "Error"), name);
    }
}

// A termination request that no wait point serves (here the program blocks
// opening its restriction list, a FIFO standing in for a file system that
// does not answer) still ends the program with 17 within seconds; before,
// only SIGKILL ended it.
TEST(CommandLineTermination, RequestServedByNoWaitPointStillEnds)
{
    // Fresh install whose root holds the restriction list path and the task files.
    Installed program;
    // Task 5, named by -T below, gets a secret file so the backup gets as far as reading the
    // restriction list.
    boost::filesystem::create_directories(program.root + "/var/tasks");
    e2e::write_file(program.root + "/var/tasks/task_secret_5", "secret\n");
    // Where the program looks for its restriction list under the scratch root.
    const std::string list = program.root + "/etc/telvinor_restriction.list.greenplum";
    // Opening a FIFO for reading blocks until a writer opens it, and none ever does, so the
    // program stalls inside open(2); the check fails if the path already exists.
    ASSERT_EQ(0, mkfifo(list.c_str(), 0644));
    // A real operation directory, so -d is not what stops the run.
    e2e::ScratchDir op("cmdline-op");
    // -j (enable local restrictions) is what makes the program read the list; the other options
    // form a complete full-backup command line.
    e2e::Child child(program.argv({"-1", "-b", "db", "-d", op.path(), "-n", "arch", "-m", "srv", "-T", "5", "-j"}));
    // The PID line shows the program started; on a timeout its standard error is shown.
    ASSERT_TRUE(child.wait_for_output("MODULE PID:", std::chrono::seconds(20))) << child.result().err;
    // Blocked in open(2) of the FIFO: no writer ever comes.
    bool blocked = false;
    // Polls about 200 × 20 ms, roughly four seconds, for the process to sleep in the FIFO open.
    for (int i = 0; i < 200 && !blocked; ++i) {
        // /proc/<pid>/wchan names the kernel function where the task is sleeping.
        const std::string wchan = e2e::read_file("/proc/" + std::to_string(child.pid()) + "/wchan");
        // Either name means the process is waiting inside the FIFO open.
        blocked = wchan == "wait_for_partner" || wchan == "fifo_open";
        if (!blocked)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Without this the signal could arrive before the blocking call and the test would prove
    // nothing about it.
    ASSERT_TRUE(blocked) << "the program never reached the restriction list";
    // Sends SIGTERM and waits up to 30 seconds for the child to end, recording the time it took.
    const e2e::Termination t = e2e::terminate_and_watch(child, SIGTERM, std::chrono::seconds(30));
    // Stops if the process survived the wait.
    ASSERT_TRUE(t.ended) << "still running 30 s after SIGTERM";
    // 17 is the status for a terminated module.
    EXPECT_EQ(17, child.result().exit_status) << child.result().err;
    // It must end well within the 30-second window.
    EXPECT_LT(t.took, std::chrono::seconds(15));
    // The termination notice on standard error carries the child's own PID.
    EXPECT_NE(std::string::npos, child.result().err.find("Module was terminated. PID: " + std::to_string(child.pid())))
        << child.result().err;
}

// The operation options are tested in a fixed order, not in command-line order.
TEST(CommandLineOrder, OperationOptionsAreTestedInFixedOrder)
{
    // A fresh install.
    Installed program;
    // -V is tested before -t whatever their order on the command line.
    const e2e::RunResult r = program.run({"-t", "-V"});
    // 14 and no output: the pair is refused as a whole, whereas a run that answered -V would print
    // the version and end with 0.
    EXPECT_EQ(14, r.exit_status);
    EXPECT_EQ("", r.out);
}

} // namespace

namespace {

// A task's command line with the value of one option replaced.
std::vector<std::string> with_value(std::vector<std::string> args, const std::string& option,
                                    const std::string& value)
{
    // Stops one short of the end so args[i + 1] always exists; only the first occurrence of the
    // option is changed.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        // Matches the whole argument, so "-m" does not match "-media".
        if (args[i] == option) {
            // Replaces the value that follows the option.
            args[i + 1] = value;
            return args;
        }
    }
    // Absent option (or one only in last place): option and value are appended; for example
    // with_value(backup, "-e", v) appends "-e" and v, since backup has no -e.
    args.push_back(option);
    args.push_back(value);
    return args;
}

} // namespace

// Guards against a value that can't go into a command line (a line break, a
// tab that splits a shielded word, an escape sequence) reaching the road, and
// against such a value forging a line of the log: the command line is
// refused before anything runs, with the value escaped in the message.
TEST(CommandLineValues, ControlCharactersAreRefusedBeforeAnythingRuns)
{
    // A value ending in a line break followed by text shaped like a success line of the log; if it
    // were written unescaped it would read as a separate Info line.
    const std::string forged =
        "\n[2026-01-01 00:00:00] Info: The task to make a full backup of resource 'demo' completed successfully";
    // The same text as the message must show it, with the line break as \x0a; each control byte
    // appears as \x and two lowercase hex digits, so \r becomes \x0d, a tab \x09, ESC \x1b and DEL
    // \x7f.
    const std::string forged_shown =
        "\\x0a[2026-01-01 00:00:00] Info: The task to make a full backup of resource 'demo' completed successfully";
    // A complete full-backup command line whose values the cases replace one at a time.
    const std::vector<std::string> backup = {"-1", "-b", "demo", "-d", "/tmp/op", "-n", "arch", "-m", "media1",
                                             "-T", "5"};
    // Adds -s, so the reference-snapshot value can be tested.
    const std::vector<std::string> incremental = {"-2", "-b", "demo", "-d", "/tmp/op", "-n", "arch", "-m",
                                                  "media1", "-T", "5", "-s", "/tmp/op/prev.snap"};
    // Restore with -M, for the meta-file and restore-ID values.
    const std::vector<std::string> restore = {"-r", "5", "-d", "/tmp/op", "-m", "media1", "-T", "5",
                                              "-M", "/tmp/op/arch.snap"};
    // Local row type, separate from the table's Case above.
    struct Case {
        std::vector<std::string> args;
        std::string option;  // its long name, as the message gives it
        std::string shown;   // the value as the message shows it
    };
    // Each case changes one value of an otherwise valid command line, so the control character is
    // the only reason for the refusal.
    const std::vector<Case> cases = {
        {with_value(backup, "-m", "media1" + forged), "media-server", "media1" + forged_shown},
        {with_value(backup, "-d", "/tmp/op" + forged), "tmp-operation-directory", "/tmp/op" + forged_shown},
        {with_value(backup, "-n", "arch" + forged), "archive-name", "arch" + forged_shown},
        {with_value(backup, "-b", "demo" + forged), "backup", "demo" + forged_shown},
        {with_value(backup, "-T", "5\r"), "task-id", "5\\x0d"},
        {with_value(backup, "-e", "tqd_hash_algorithm:sha2" + forged), "module-params",
         "tqd_hash_algorithm:sha2" + forged_shown},
        {with_value(backup, "-e", "worker_parallelism:4\t-x"), "module-params", "worker_parallelism:4\\x09-x"},
        {with_value(backup, "-e", "compression_type:\x1b[2Jzstd"), "module-params", "compression_type:\\x1b[2Jzstd"},
        {with_value(backup, "-k", "/keys/k\n"), "key-file", "/keys/k\\x0a"},
        {with_value(backup, "-C", "gost\x7f"), "crypto", "gost\\x7f"},
        {with_value(incremental, "-s", "/tmp/op/prev.snap" + forged), "reference-snapshot",
         "/tmp/op/prev.snap" + forged_shown},
        {with_value(restore, "-r", "5" + forged), "restore", "5" + forged_shown},
        {with_value(restore, "-M", "/tmp/op/arch.snap\n"), "meta-file", "/tmp/op/arch.snap\\x0a"},
        {with_value(restore, "-d", "/tmp/a\tb"), "tmp-operation-directory", "/tmp/a\\x09b"},
    };
    // Fresh install per case so no log carries over.
    for (const auto& c : cases) {
        Installed program;
        // Runs with the modified arguments.
        const e2e::RunResult r = program.run(c.args);
        // Refused with 14; the output streams are shown on a mismatch.
        EXPECT_EQ(14, r.exit_status) << c.shown << "\n" << r.out << r.err;
        // Nothing reaches standard output.
        EXPECT_EQ("", r.out) << c.shown;
        // Exactly two errors, and the first must name the long option and show the escaped value
        // in full.
        expect_errors({kSig + ": the value of option '--" + c.option +
                           "' holds a control character and can't go into a command line: '" + c.shown + "'",
                       kMainError},
                      e2e::log_messages(program.log, "Error"), c.shown);
        // Checks every message log_messages returns with no level filter: none may start with the
        // forged success text.
        for (const auto& m : e2e::log_messages(program.log))
            EXPECT_NE(0u, m.rfind("Info: The task", 0)) << "forged: " << m;
        // The raw line break followed by the forged bracket must not appear in standard error
        // either.
        EXPECT_EQ(std::string::npos, r.err.find("\n[2026-01-01")) << r.err;
    }
}

// The installer upgrades the program's configuration with -u: a well-formed
// list merges the three files (the framework's merge of them is tested with
// the framework, module/tests/config_upgrade_test.cpp), a list of two is
// refused with exit 1 and the new file left as it was.
TEST(CommandLineConfigUpgrade, MergesAsTheInstallerExpects)
{
    // TQ_CONFIG_UPGRADE_DATA is a build-time macro naming the folder of fixture files.
    const std::string data = TQ_CONFIG_UPGRADE_DATA;
    // Each case gives the expected status, Error and Warning messages, and the fixture that
    // new.conf must equal afterwards.
    const struct {
        const char* name;
        bool with_update;
        int status;
        std::vector<std::string> errors;
        std::vector<std::string> warnings;
        std::string new_file;  // the fixture the new file must equal afterwards
    } cases[] = {
        {"merge", true, 0, {}, {"Variable 'jobs' is mandatory and has no value. Module cannot be used"}, "merged.conf"},
        {"two paths", false, 1, {"Incorrect configuration file format"}, {}, "new.conf"},
    };
    // Every case works on fresh copies of the fixtures.
    for (const auto& c : cases) {
        // Labels every failure in this iteration with the case name.
        SCOPED_TRACE(c.name);
        // A scratch folder keeps the fixtures themselves unchanged.
        e2e::ScratchDir dir("cmdline_upgrade");
        // The same three files are copied in every case; only the list passed to -u differs.
        for (const char* name : {"old.conf", "new.conf", "update.conf"})
            boost::filesystem::copy_file(data + "/" + name, dir / name);
        // Paths are joined with ':', the format -u expects.
        std::string list = (dir / "old.conf") + ":" + (dir / "new.conf");
        // Without the update path the list has two entries, which the program refuses.
        if (c.with_update)
            list += ":" + (dir / "update.conf");
        Installed program;
        // -u alone performs the upgrade.
        const e2e::RunResult r = program.run({"-u", list});
        // A timed-out run stops the checks.
        ASSERT_FALSE(r.timed_out);
        // 0 for the merge, 1 for the refused list.
        EXPECT_EQ(c.status, r.exit_status) << r.out << r.err;
        // The refusal logs exactly "Incorrect configuration file format"; the merge logs no Error.
        EXPECT_EQ(c.errors, e2e::log_messages(program.log, "Error"));
        // The merge still ends with 0 while warning that 'jobs' has no value.
        EXPECT_EQ(c.warnings, e2e::log_messages(program.log, "Warning"));
        // After the merge new.conf equals merged.conf; after the refusal it is unchanged and still
        // equals the copied fixture.
        EXPECT_EQ(e2e::read_file(data + "/" + c.new_file), e2e::read_file(dir / "new.conf"));
    }
}
