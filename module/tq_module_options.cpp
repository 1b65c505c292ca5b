// Command line, module parameters, usage text, module properties and the
// resource list of a backup-list task.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "foundation/tq_logger.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_strings.h"
#include "module/tq_modules_common.h"

namespace po = boost::program_options;

namespace {

// True when the operation equals any code in the list; an empty list gives false.
bool is_one_of(int operation, std::initializer_list<int> allowed)
{
    for (const int code : allowed) {
        if (operation == code)
            return true;
    }
    return false;
}

// Inclusive at both ends, so every code numbered from first through last counts, the two bounds
// too.
bool in_range(int operation, int first, int last) { return operation >= first && operation <= last; }

const char* bool_text(bool value) { return value ? "true" : "false"; }

// A control character can't go into a command line (a line break ends it, a
// tab splits a shielded word) and would forge lines of the log: a command
// line with such a value is refused before anything runs. The two JSON
// documents are parsed, not put into commands.
[[nodiscard]] bool values_fit_command_lines(const char* sig, const po::variables_map& vm)
{
    // Every option found on the command line is looked at, in the order the variables_map keeps
    // them; the first offending value refuses the whole line.
    for (const auto& entry : vm) {
        if (entry.first == "delete_from_client_defined_storage" || entry.first == "esign")
            continue;
        // Only values stored as std::string are checked: the pointer form of any_cast gives null
        // for the unsigned and int options (-p, -G, -z) and for flags, which carry no value, so
        // these pass.
        const std::string* value = boost::any_cast<std::string>(&entry.second.value());
        if (value == nullptr || !telvinor::has_control_character(*value))
            continue;
        TqLogStream(TqLogLvl::Error) << sig << ": the value of option '--" << entry.first
                                     << "' holds a control character and can't go into a command line: '"
                                     << telvinor::printable(*value) << "'" << std::endl;
        return false;
    }
    return true;
}

// The decimal value of a 32-bit setting. A value that does not fit (a
// negative one too, which stoul wraps around) fails the command line as a
// value that is not a number does, rather than reach the archiver cut short.
std::uint32_t read_uint32(const std::string& value)
{
    // stoul throws invalid_argument when no digits lead the text; both that and the out_of_range
    // below reach the std::exception handler of parse_module_options, since parce_param_string
    // runs inside its try. Where unsigned long is 64 bits, "4294967296" and "-1" (read as the
    // largest unsigned long) pass stoul and are thrown here.
    const unsigned long read = std::stoul(value);
    if (read > std::numeric_limits<std::uint32_t>::max())
        throw std::out_of_range("stoul");
    return static_cast<std::uint32_t>(read);
}

// The OS snapshot size in percent; below 1 it is 10 (logged). False (logged)
// when the value is no number: the size stays as it is.
[[nodiscard]] bool read_snapshot_size(const char* sig, const std::string& value, int& size)
{
    int read = 0;
    try {
        // stoi reads as far as the digits go, so "25abc" gives 25 and only text with no leading
        // number fails.
        read = std::stoi(value);
    } catch (const std::exception&) {
        TqLogStream(TqLogLvl::Error) << sig << ": can't convert " << value << " to int" << std::endl;
        return false;
    }
    // Zero and every negative value end here; "0" and "-5" both become 10.
    if (read < 1) {
        TqLogStream(TqLogLvl::Warning) << "Wrong OS snaphot size: " << read << ", set to default value: " << 10 << "%"
                                       << std::endl;
        read = 10;
    }
    // The caller's size is written only on success, so a value that is not a number leaves the
    // earlier snapshot_size in place.
    size = read;
    return true;
}

// The command line's options, each stored into its member of options.
void describe_options(po::options_description& desc, TqModuleOptions& options)
{
    // clang-format off
    desc.add_options()
        ("help,h", "this message")
        ("version,V", "show version")
        ("update-config,u", po::value<std::string>(&options.configs_list), "Update configuration file. Format: '<old config>:<new config>:<update config>' (Old config and/or update config may be empty. New config must be)")
        ("full,1", "Define full backup")
        ("incr,2", "Define inc backup")
        ("diff,3", "Define diff backup")
        ("autonomous", "Autonomous mode")
        ("show-backup-options", "Show special backup options for autonomous mode")
        ("show-module-properties", "Show module properties")
        ("create-replica,A", po::value<std::string>(&options.resource), "Create a replica of resource")
        ("is-archiving-supported,a", "Is archiving supported?")
        ("backup,b", po::value<std::string>(&options.resource), "Backup a resource")
        ("backup_list,B", po::value<std::string>(&options.resource), "Path to a json file containing list of resources to backup")
        ("crypto,C", po::value<std::string>(&options.crypto), "Crypto algorithm")
        ("list-headers,c", "List headers, if module is not browsable")
        ("is-dedup-supported,D", "Is deduplication supported?")
        ("tmp-operation-directory,d", po::value<std::string>(&options.tmp_operation_directory), "Temporary operation directory")
        ("module-params,e", po::value<std::string>(&options.module_params), "Module parameters")
        ("archive-to-patch,i", po::value<std::string>(&options.archive_to_patch), "Archive to patch")
        ("local-restrictions,j", "Enable local restrictions")
        ("key-file,k", po::value<std::string>(&options.key_file), "Crypto algorithm")
        ("list-all-resource,l", "List all resource, if module is not browsable")
        ("list-all-resource--with-headers,L", "List all resource with headers, if module is not browsable")
        ("media-server,m", po::value<std::string>(&options.media_server), "Define media server")
        ("archive-name,n", po::value<std::string>(&options.archive_name), "Define created archive name")
        ("meta-file,M", po::value<std::string>(&options.meta_file), "Define meta or snapshot file name")
        ("parallelism,p", po::value<unsigned>(&options.parallelism), "Parallelism")
        ("apply-replica,R", po::value<std::string>(&options.record_id), "Apply replica record ID")
        ("restore,r", po::value<std::string>(&options.record_id), "Restore record ID")
        ("reference-snapshot,s", po::value<std::string>(&options.reference_snapshot), "Reference snapshot")
        ("task-id,T", po::value<std::string>(&options.task_id), "Task ID")
        ("check-client,t", "Check whether the module can work on the client")
        ("compress,z", po::value<int>(&options.compress), "Compress")
        ("granular-list,f", po::value<std::string>(&options.granular_list), "List of files for granular restore")
        ("granular-entities,g", po::value<std::string>(&options.granular_entities), "List of entities for granular restore")
        ("dgst", "generate signature for backup")
        ("restore-parameters,o", "List restore parameters")
        ("memory-threshold,G", po::value<unsigned>(&options.memory_threshold), "Allowed amount of memory")
        ("delete_from_client_defined_storage", po::value<std::string>(&options.delete_json), "Delete the backup according to the json content from client defined storage")
        ("verify_in_client_defined_storage", "Verify the backup according to the json content in client defined storage")
        ("need_esign", "Check if esign info is needed for operation")
        ("sign_hash", po::value<std::string>(&options.sign_hash), "Signature hash")
        ("esign", po::value<std::string>(&options.esign), "Signature json")
        ("client-archive", po::value<std::string>(&options.archive_name), "Archive name for client restore.");
    // clang-format on
}

// ---- what each option given on the command line does, in this order ----

// The operation stays as it is.
constexpr int kKeep = -1;

// One row of kOptionRules: how a given option moves the operation and what it checks.
// parse_module_options walks the rows in table order, so an option can only rely on the operation
// set by rows above it.
struct OptionRule {
    // The long name as the variables_map stores it, looked up with vm.count.
    const char* name;
    // The operation the option asks for when no other is chosen yet
    // (nothing more is checked then), or kKeep.
    int when_none;
    // The operations the option may stand with; any other refuses the command line.
    bool (*fits)(int operation);
    // The operation the run becomes, or kKeep.
    int becomes;
    // The option's own checks and settings; false refuses the command line.
    bool (*check)(TqModuleOptions& options, int operation, const char* sig);
};

// For options whose own check decides where they may stand.
bool any_operation(int) { return true; }
// For options that start an operation of their own: with any operation already chosen, the command
// line is refused.
bool no_operation_yet(int operation) { return operation == op_none; }
// Lets -b, -B and -A follow one of -1, -2 or -3, which set the backup type first.
bool none_or_backup_type(int operation) { return is_one_of(operation, {op_none, op_backup_type_supported}); }
// Spans every code numbered from op_backup to op_apply_replica.
bool backup_to_apply_replica(int operation) { return in_range(operation, op_backup, op_apply_replica); }
// The operations --autonomous may go with once an operation is chosen.
bool backup_or_restore(int operation) { return is_one_of(operation, {op_backup, op_backup_list, op_restore}); }
bool backup_or_backup_list(int operation) { return is_one_of(operation, {op_backup, op_backup_list}); }
// The operations a replica or backup option such as -j, -n and --dgst may go with.
bool backup_or_replica(int operation) { return is_one_of(operation, {op_backup, op_backup_list, op_create_replica}); }
// The two client-defined storage operations, which take -e and -T without a media server.
bool storage_operation(int operation)
{
    return is_one_of(operation, {op_delete_from_client_defined_storage, op_verify_in_client_defined_storage});
}

// -1 -2 together is refused: -1 turns the operation into op_backup_type_supported, so
// no_operation_yet fails for -2.
bool full_type(TqModuleOptions& options, int, const char*)
{
    options.backup_type = backup_full;
    return true;
}

bool incremental_type(TqModuleOptions& options, int, const char*)
{
    options.backup_type = backup_incremental;
    return true;
}

bool differential_type(TqModuleOptions& options, int, const char*)
{
    options.backup_type = backup_differential;
    return true;
}

// Used by both -b and -A; -b "" is refused here.
bool resource_given(TqModuleOptions& options, int, const char*)
{
    if (!options.resource.empty())
        return true;
    TqLogStream(TqLogLvl::Error) << "Resource is empty" << std::endl;
    return false;
}

// For -B, options.resource holds the path of the JSON resource list rather than a resource; the
// list is read here, while the command line is still being checked.
bool resource_list_read(TqModuleOptions& options, int, const char* sig)
{
    if (options.resource.empty()) {
        TqLogStream(TqLogLvl::Error) << sig << ": resource is empty" << std::endl;
        return false;
    }
    if (!options.resource_list.parse_json_file(options.resource)) {
        TqLogStream(TqLogLvl::Error) << sig << ": can't parse json file: " << options.resource << std::endl;
        return false;
    }
    return true;
}

// Refuses -r with an empty record ID.
bool restore_object_given(TqModuleOptions& options, int, const char*)
{
    if (!options.record_id.empty())
        return true;
    TqLogStream(TqLogLvl::Error)
        << "You must define restore object, record ID in server mode or archive file for authonomous mode"
        << std::endl;
    return false;
}

// Refuses -R with an empty record ID.
bool record_id_given(TqModuleOptions& options, int, const char*)
{
    if (!options.record_id.empty())
        return true;
    TqLogStream(TqLogLvl::Error) << "Record ID is empty" << std::endl;
    return false;
}

// po::notify has already filled media_server, so -m and --autonomous are refused together whatever
// their order on the command line.
bool autonomous_without_media_server(TqModuleOptions& options, int, const char*)
{
    if (!options.media_server.empty()) {
        TqLogStream(TqLogLvl::Error) << "Can't use media server with autonomous mode" << std::endl;
        return false;
    }
    options.autonomous = true;
    return true;
}

// With -R the -d directory is where the replica is applied; for other operations -d stays only the
// operation directory.
bool replica_destination(TqModuleOptions& options, int operation, const char*)
{
    if (operation == op_apply_replica)
        options.replica_destination = options.tmp_operation_directory;
    return true;
}

// -e may go with the operations from backup to apply-replica and with the storage operations.
bool module_params_fit(int operation) { return backup_to_apply_replica(operation) || storage_operation(operation); }

// Anything outside 1..4 becomes 1, the usage's "no compress": -z 7 and -z 0 both give 1.
bool compress_mode(TqModuleOptions& options, int, const char*)
{
    if (options.compress < 1 || options.compress > 4)
        options.compress = 1;
    return true;
}

// Sets the flag only; the restriction list itself is checked elsewhere.
bool local_restrictions(TqModuleOptions& options, int, const char*)
{
    options.local_restrictions = true;
    return true;
}

// Here -a stands with a backup (alone it asks whether archiving is supported): "-1 -b r -a" turns
// archiving on, while "-2 -b r -a" is refused, since the type is then incremental.
bool archiving_of_full_backup(TqModuleOptions& options, int, const char*)
{
    if (options.backup_type != backup_full)
        return false;
    options.archiving = true;
    std::cout << "Archiving mode: the module '" << options.module_path
              << "' will delete the resource after the task is completed" << std::endl;
    return true;
}

// -s is refused only for a full backup; any other backup type takes it.
bool reference_of_chained_backup(TqModuleOptions& options, int, const char*)
{
    if (options.backup_type != backup_full)
        return true;
    TqLogStream(TqLogLvl::Error) << "Reference snapshot cannot be defined for full backup." << std::endl;
    return false;
}

// Any operation passes the table's fits, so this check decides: task ID goes with the
// backup-to-apply-replica range and the storage operations. The autonomous row sits above task-id,
// so options.autonomous is already set when -T is checked; moving the task-id row above it would
// refuse "--autonomous -T".
bool task_id_fits(TqModuleOptions& options, int operation, const char*)
{
    const bool storage_op = storage_operation(operation);
    if (!backup_to_apply_replica(operation) && !storage_op) {
        TqLogStream(TqLogLvl::Error) << "Operation " << operation << " incompatible with task ID" << std::endl;
        return false;
    }
    if (options.media_server.empty() && !storage_op && !options.autonomous) {
        TqLogStream(TqLogLvl::Error) << "You must define media-server before task ID" << std::endl;
        return false;
    }
    return true;
}

// The restore row sits above granular-list, so -r given anywhere on the line has already made the
// operation op_restore.
bool granular_restore(TqModuleOptions&, int operation, const char*)
{
    if (operation == op_restore)
        return true;
    // The text carries its own line break.
    TqLogStream(TqLogLvl::Error) << "The '-r' option must also be specified for granular restore\n";
    return false;
}

// With any other operation --dgst is accepted and has no effect.
bool digest_of_backup(TqModuleOptions& options, int operation, const char*)
{
    if (backup_or_replica(operation))
        options.dgst = true;
    return true;
}

// Accepted with any operation; it only sets need_esign.
bool esign_question(TqModuleOptions& options, int, const char*)
{
    options.need_esign = true;
    return true;
}

// clang-format off
const OptionRule kOptionRules[] = {
    {"version",                            kKeep, no_operation_yet, op_version, nullptr},
    {"update-config",                      kKeep, no_operation_yet, op_update_config, nullptr},
    {"list-headers",                       kKeep, no_operation_yet, op_list_headers, nullptr},
    {"list-all-resource--with-headers",    kKeep, no_operation_yet, op_list_resources_with_headers, nullptr},
    {"delete_from_client_defined_storage", kKeep, no_operation_yet, op_delete_from_client_defined_storage, nullptr},
    {"verify_in_client_defined_storage",   kKeep, no_operation_yet, op_verify_in_client_defined_storage, nullptr},
    {"show-backup-options",                kKeep, no_operation_yet, op_show_backup_options, nullptr},
    {"show-module-properties",             kKeep, no_operation_yet, op_show_module_properties, nullptr},
    {"check-client",                       kKeep, no_operation_yet, op_check_client, nullptr},
    {"list-all-resource",                  kKeep, no_operation_yet, op_list_resources, nullptr},
    {"full",                               kKeep, no_operation_yet, op_backup_type_supported, full_type},
    {"incr",                               kKeep, no_operation_yet, op_backup_type_supported, incremental_type},
    {"diff",                               kKeep, no_operation_yet, op_backup_type_supported, differential_type},
    {"is-dedup-supported",                 kKeep, no_operation_yet, op_dedup_supported, nullptr},
    {"backup",                             kKeep, none_or_backup_type, op_backup, resource_given},
    {"backup_list",                        kKeep, none_or_backup_type, op_backup_list, resource_list_read},
    {"restore",                            kKeep, no_operation_yet, op_restore, restore_object_given},
    {"apply-replica",                      kKeep, no_operation_yet, op_apply_replica, record_id_given},
    {"create-replica",                     kKeep, none_or_backup_type, op_create_replica, resource_given},
    {"autonomous",                         op_autonomous_supported, backup_or_restore, kKeep, autonomous_without_media_server},
    {"tmp-operation-directory",            kKeep, backup_to_apply_replica, kKeep, replica_destination},
    {"module-params",                      kKeep, module_params_fit, kKeep, nullptr},
    {"compress",                           kKeep, backup_to_apply_replica, kKeep, compress_mode},
    {"local-restrictions",                 kKeep, backup_or_replica, kKeep, local_restrictions},
    {"archive-name",                       kKeep, backup_or_replica, kKeep, nullptr},
    {"is-archiving-supported",             op_archiving_supported, backup_or_backup_list, kKeep, archiving_of_full_backup},
    {"reference-snapshot",                 kKeep, backup_or_backup_list, kKeep, reference_of_chained_backup},
    {"media-server",                       kKeep, backup_to_apply_replica, kKeep, nullptr},
    {"task-id",                            kKeep, any_operation, kKeep, task_id_fits},
    {"granular-list",                      kKeep, any_operation, kKeep, granular_restore},
    {"dgst",                               kKeep, any_operation, kKeep, digest_of_backup},
    {"restore-parameters",                 kKeep, no_operation_yet, op_restore_parameters, nullptr},
    {"need_esign",                         kKeep, any_operation, kKeep, esign_question},
};
// clang-format on

// The option parser builds its error text by replacing each placeholder
// ("%value%", "%canonical_option%" ...) again and again until none is left,
// so a value or an option name that holds a placeholder ("-p %value%") never
// ends it. The text is built here from the same template and values, each
// placeholder of the template replaced once and the values never looked at
// again. (A derived class may name the parser's protected members.)
class UsageErrorText : public po::error_with_option_name {
public:
    // Builds the error text of e with each placeholder of its template replaced exactly once,
    // drawing on the same substitutions, option name and prefix the parser would use.
    static std::string of(const po::error_with_option_name& e)
    {
        // Naming the protected member through the derived class gives a pointer to a member of the
        // base, which may be applied to e; the same is done below for the prefix, the style and
        // the defaults.
        std::map<std::string, std::string> values = e.*(&UsageErrorText::m_substitutions);
        values["canonical_option"] = e.get_option_name();
        values["prefix"] = (e.*(&UsageErrorText::get_canonical_option_prefix))();

        // The ambiguous-option alternatives are added to the template before substitution, so
        // their %prefix% placeholders are replaced too.
        std::string text = e.m_error_template;
        if (const auto* ambiguous = dynamic_cast<const po::ambiguous_option*>(&e))
            text += ambiguous_alternatives(*ambiguous, e.*(&UsageErrorText::m_option_style));
        // A missing value takes the parser's own wording instead.
        for (const auto& fallback : e.*(&UsageErrorText::m_substitution_defaults)) {
            const auto it = values.find(fallback.first);
            if (it == values.end() || it->second.empty())
                boost::algorithm::replace_all(text, fallback.second.first, fallback.second.second);
        }

        std::string out;
        // One pass over the template: a % followed by a known name up to the next % is replaced by
        // its value and the scan resumes after the closing %. Example: "%x%value%" with no "x"
        // copies '%' and 'x', then replaces "%value%". A value that holds "%value%" lands in out
        // and is never scanned again.
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t end = text[i] == '%' ? text.find('%', i + 1) : std::string::npos;
            if (end != std::string::npos) {
                const auto it = values.find(text.substr(i + 1, end - i - 1));
                if (it != values.end()) {
                    out += it->second;
                    i = end + 1;
                    continue;
                }
            }
            // A lone %, or a %name% that is not a known key, is copied one character at a time.
            out += text[i++];
        }
        return out;
    }

private:
    // " and matches '--a', and '--b'", as the parser words it for long names.
    static std::string ambiguous_alternatives(const po::ambiguous_option& e, int style)
    {
        // With a style made only of one of these short-option forms, the parser adds no
        // alternatives either.
        if (style == po::command_line_style::allow_dash_for_short ||
            style == po::command_line_style::allow_slash_for_short)
            return std::string();
        // The set drops duplicates and sorts the names.
        const std::set<std::string> unique(e.alternatives().begin(), e.alternatives().end());
        if (unique.empty())
            return std::string();
        const std::vector<std::string> names(unique.begin(), unique.end());
        std::string text = " and matches ";
        // Alternatives {"backup", "backup_list"} give " and matches '%prefix%backup', and
        // '%prefix%backup_list'".
        if (names.size() > 1) {
            for (std::size_t i = 0; i + 1 < names.size(); ++i)
                text += "'%prefix%" + names[i] + "', ";
            text += "and ";
        }
        // Alternatives that are all one name, such as {"x", "x"}, give " and matches different
        // versions of '%prefix%x'".
        if (e.alternatives().size() > 1 && names.size() == 1)
            text += "different versions of ";
        return text + "'%prefix%" + names.back() + "'";
    }
};

} // namespace

// Clearing first means a failure leaves the list empty. Every "path" entry one level down is
// taken: {"a":{"path":"/x"},"b":{"path":"/y"}} and [{"path":"/x"},{"path":"/y"}] both give /x, /y.
// A file with no such entry still returns true, after the warning.
bool ResourceList::parse_json_file(const std::string& path)
{
    constexpr const char* kSig = "bool ResourceList::parse_json_file(const string&)";
    clear();
    try {
        if (!boost::filesystem::exists(path)) {
            TqLogStream(TqLogLvl::Error) << kSig << ": resource list file does not exist: " << path << std::endl;
            return false;
        }
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(path, tree);
        for (const auto& top : tree) {
            for (const auto& child : top.second) {
                if (child.first == "path")
                    push_back(child.second.get_value<std::string>());
            }
        }
    } catch (const boost::property_tree::json_parser_error& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": json parser error: " << e.what() << std::endl;
        return false;
    } catch (const boost::filesystem::filesystem_error& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": filesystem error: " << e.what() << std::endl;
        return false;
    }
    if (empty())
        TqLogStream(TqLogLvl::Warning) << kSig << ": there is no any resource in json file: " << path << std::endl;
    return true;
}

// Exact string match only: the first listed resource equal to any restriction line refuses the
// whole list; prefixes and parent directories are not matched.
bool ResourceList::check_local_restrictions(const std::vector<std::string>& restrictions) const
{
    constexpr const char* kSig =
        "bool ResourceList::check_local_restrictions(const std::vector<std::__cxx11::basic_string<char> >&) const";
    for (const auto& line : restrictions) {
        for (const auto& resource : *this) {
            if (resource == line) {
                TqLogStream(TqLogLvl::Error) << kSig << ": Unable to backup this resource from ResourceList: " << line
                                             << ". Local restriction" << std::endl;
                return false;
            }
        }
    }
    return true;
}

// Fills options from the command line and settles its operation. The rules of kOptionRules run
// after po::notify, so every option's value is stored before any rule looks at it. With only the
// program name given, usage is printed and false returned; --help prints usage and the option
// table and returns true with the operation as it was.
bool TqModuleUniversal::parse_module_options(int argc, char** argv, TqModuleOptions& options)
{
    constexpr const char* kSig = "bool TqModuleUniversal::parse_module_options(int, char**, TqModuleOptions&)";

    options.module_path = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    if (argc <= 1) {
        usage(options.module_path);
        return false;
    }

    try {
        po::options_description desc("Options description", 80, 40);
        describe_options(desc, options);

        po::variables_map vm;
        po::store(po::parse_command_line(argc, argv, desc), vm);
        po::notify(vm);

        if (vm.count("help")) {
            usage(options.module_path);
            std::cout << desc << std::endl;
            return true;
        }
        if (!values_fit_command_lines(kSig, vm))
            return false;

        // Starts from the operation already in options, so a caller can preset one.
        int op = options.operation;
        for (const auto& rule : kOptionRules) {
            if (vm.count(rule.name) == 0)
                continue;
            // An option that can ask a question alone (--autonomous, -a) sets that question when
            // nothing is chosen yet and skips its fits and check: "--autonomous" alone asks about
            // autonomous support.
            if (rule.when_none != kKeep && op == op_none) {
                op = rule.when_none;
                continue;
            }
            // Refused with no log line of its own, e.g. "-r 5 -b r": restore is chosen and the
            // backup row needs none or a backup type.
            if (!rule.fits(op))
                return false;
            if (rule.becomes != kKeep)
                op = rule.becomes;
            if (rule.check != nullptr && !rule.check(options, op, kSig))
                return false;
        }

        options.operation = static_cast<TqModuleOperations>(op);
        // parce_param_string reads options_.module_params, the member, and may throw from
        // read_uint32 into the handler below.
        parce_param_string();
        return true;
    } catch (const po::error_with_option_name& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": " << telvinor::printable(UsageErrorText::of(e)) << std::endl;
        return false;
    } catch (const std::exception& e) {
        // The parser's text may quote a value of the command line.
        TqLogStream(TqLogLvl::Error) << kSig << ": " << telvinor::printable(e.what()) << std::endl;
        return false;
    }
}

// Writes to stdout, not the log, and ends with the module's usage_custom.
void TqModuleUniversal::usage(const std::string& program)
{
    std::ostream& out = std::cout;
    out << "This utility is a part of Telvinor project" << std::endl;
    out << "Version: " << get_full_module_version() << std::endl;
    out << "Usage: " << program << std::endl;
    out << "       -V (show version)" << std::endl;
    out << "       -u path_to_old_config:path_to_new_config:path_to_update_config (Update configuration file)" << std::endl;
    out << "       -1 (Full backup supported? It returns 0 if yes)" << std::endl;
    out << "       -2 (Incremental backup supported? It returns 0 if yes)" << std::endl;
    out << "       -3 (Differential backup supported? It returns 0 if yes)" << std::endl;
    out << "       -D (Is client-side deduplication supported? It returns 0 if yes" << std::endl;
    out << "       -a (Does module support archiving? It returns 0 if yes" << std::endl;
    out << "       -h (this message)" << std::endl;
    out << "       -c (list header labels if module is not browsable)" << std::endl;
    out << "       -l (list all resources at this client without headers if module is not browsable)" << std::endl;
    out << "       -L (list all resources at this client with headers if module is not browsable)" << std::endl;
    out << "       -1 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory  [ -m media_server "
           "-T task_id | --autonomous ]-n archive_name [ -z compress_type ] [ -j ] [ -p parallelism ] [ -a ] (create "
           "full backup or make archiving with -a option )"
        << std::endl;
    out << "       -2 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory [ -m media_server "
           "-T task_id | --autonomous ]-n archive_name -s reference_snapshot [ -z compress_type ] [ -j ] [ -p "
           "parallelism ] (create incremental backup)"
        << std::endl;
    out << "       -3 [ -C crypto algorithm -k key_file ] ] -b resource -d tmp_operation_directory [ -m media_server "
           "-T task_id | --autonomous ]-n archive_name -s reference_snapshot [ -z compress_type ] [ -j ] [ -p "
           "parallelism ] (create differential backup)"
        << std::endl;
    out << "       -r record_id [ -m media_server | --autonomous ] [ -C crypto algorithm -k key_file ] [ -p "
           "parallelism ] -d destination_directory [ -i archive_to_patch ] (restore record ID)"
        << std::endl;
    out << "       -t (check the ability to run the module on this client)" << std::endl;
    out << "       --show-backup-options (show supported module special backup options)" << std::endl;
    out << "       --show-module-properties" << std::endl;
    out << "       -o (List restore options)" << std::endl;
    out << "       --autonomous (Autonomous mode supported? It returns 0 if yes)" << std::endl;
    out << "compress_type: 1 - no compress, 2 - fast, 3 - optimal, 4 - best" << std::endl;
    out << "       Remote replication: " << std::endl;
    out << "       -A resource -B max_block_count [ -C crypto algorithm -k key_file ] -d tmp_operation_directory -m "
           "media_server -T task_id -n archive_name [ -p parallelism ] (create replica) "
        << std::endl;
    out << "       -R record_id -B max_block_count [ -C crypto algorithm -k key_file ] -d destination_resource -m "
           "media_server [ -p parallelism ] (apply remote replica)"
        << std::endl;
    usage_custom();
}

// The last line has no line break; the flush puts it out anyway.
void TqModuleUniversal::module_properties()
{
    std::ostream& out = std::cout;
    out << "Module properties:" << std::endl;
    out << std::endl;
    out << "Only one data source backup operation is allowed at one time       : "
        << bool_text(options_.one_backup_at_a_time) << std::endl;
    out << "Does the module support working in the client's autonomous mode    : "
        << bool_text(options_.autonomous_supported) << std::endl;
    out << "Does the module support incremental backup                         : "
        << bool_text(options_.incremental_supported) << std::endl;
    out << "Does the module support differential backup                        : "
        << bool_text(options_.differential_supported) << std::endl;
    out << "Does this module support deduplication                             : "
        << bool_text(options_.dedup_supported) << std::endl;
    out << "Does this module support archiving                                 : "
        << bool_text(options_.archiving_supported) << std::endl;
    out << "Location of the restriction list                                   : " << options_.restriction_list_path;
    out.flush();
}

void TqModuleUniversal::parce_param_string()
{
    constexpr const char* kSig = "void TqModuleUniversal::parce_param_string()";
    const std::string& params = options_.module_params;

    // Split on commas; each piece is split at its first colon, so a value may hold further colons.
    // Example "tqd_block_size:4096,snapshot_size:0" sets block_size 4096 and, after a warning,
    // snapshot_size 10. Empty pieces (",,") are skipped.
    for (const std::string& piece : tq_strings::split(params, ",")) {
        if (piece.empty())
            continue;

        const std::size_t colon = piece.find(':');
        // A piece with no colon or nothing after it ("use_snapshot:") is logged and skipped; ":v"
        // passes with an empty key and falls to special_params.
        if (colon == std::string::npos || colon + 1 == piece.size()) {
            TqLogStream(TqLogLvl::Warning) << kSig << ": " << "Separator '" << ":" << "' is not found in string: "
                                           << piece << std::endl;
            continue;
        }
        const std::string key = piece.substr(0, colon);
        const std::string value = piece.substr(colon + 1);

        if (key == "tqd_hash_algorithm") {
            hash_algorithm = value;
        } else if (key == "tqd_hash_length") {
            // A key given twice is set twice, the later value staying.
            hash_length = read_uint32(value);
        } else if (key == "tqd_block_size") {
            block_size = read_uint32(value);
        } else if (std::find(tqfd_flag_names.begin(), tqfd_flag_names.end(), key) != tqfd_flag_names.end()) {
            tqfd_flags[key] = value;
        } else if (key == "file_list") {
            // Any value but "t" or "true" turns file_list off, so a later piece can undo an
            // earlier one.
            file_list = value == "t" || value == "true";
        } else if (key == "numeric_owner") {
            numeric_owner = value == "t" || value == "true";
        } else if (key == "last") {
            // Only the full word "true" counts here; "t" gives false.
            last = value == "true";
        } else if (key == "tmp_catalog") {
            tmp_catalog = value;
        } else if (key == "without_deployment_restore") {
            // Only "yes" changes it, and only to true; any other value leaves it as it was.
            if (value == "yes")
                without_deployment_restore = true;
        } else if (key == "use_snapshot") {
            if (value == "t" || value == "true")
                use_snapshot = true;
        } else if (key == "ignore_errors_snapshot") {
            // Only "f" or "false" changes it, turning it off; other values leave it as it was.
            if (value == "f" || value == "false")
                ignore_errors_snapshot = false;
        } else if (key == "snapshot_type") {
            if (value == "lvm" || value == "dattobd")
                snapshot_type = value;
            else
                TqLogStream(TqLogLvl::Warning) << "Wrong value of snapshot_type, ignore..." << std::endl;
        } else if (key == "snapshot_size" || key == "lvm_snapshot_size") {
            // A value that is not a number is skipped whole, so lvm_snapshot_size:abc neither sets
            // the size nor turns the snapshot on.
            if (!read_snapshot_size(kSig, value, snapshot_size))
                continue;
            if (key == "lvm_snapshot_size") {
                use_snapshot = true;
                snapshot_type = "lvm";
            }
        } else if (key == "script_before_snapshot" || key == "script_after_snapshot" ||
                   key == "script_error_snapshot") {
            boost::system::error_code ec;
            // The error_code form does not throw; a path that is missing or not a regular file is
            // simply not taken as a script.
            if (boost::filesystem::is_regular_file(value, ec)) {
                if (key == "script_before_snapshot")
                    script_before_snapshot_ = value;
                else if (key == "script_after_snapshot")
                    script_after_snapshot_ = value;
                else
                    script_error_snapshot_ = value;
            }
            // The script keys go into special_params whether or not the file was found.
            special_params.emplace(key, value);
        } else {
            special_params.emplace(key, value);
        }
    }

    // Runs once after every piece is read, so a module's own loading sees all the values set
    // above.
    load_custom_module_parameters();
}

// False for a key that is absent and for one whose value is empty; in the empty case value is
// still set to "".
bool TqModuleUniversal::find_special_param(const std::string& key, std::string& value) const
{
    const auto it = special_params.find(key);
    if (it == special_params.end())
        return false;
    value = it->second;
    return !value.empty();
}

// Unlike find_special_param, true for a key passed with an empty value.
bool TqModuleUniversal::has_special_param_passed_from_client(const std::string& key) const
{
    return special_params.find(key) != special_params.end();
}

// Empty here, so -o prints nothing unless a module overrides it.
void TqModuleUniversal::list_restore_parameters() {}

// Empty here; the hook parce_param_string calls last.
void TqModuleUniversal::load_custom_module_parameters() {}
