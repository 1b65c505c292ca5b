// Client-defined storage.

#include <algorithm>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include "cppcrypto/ctr.h"
#include "cppcrypto/kuznyechik.h"
#include "foundation/tq_logger.h"
#include "foundation/tq_strings.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_secrets.h"
#include "module/tq_modules_common.h"

namespace fs = boost::filesystem;

namespace {

// Signature text used as the prefix of every log line written while splitting a storage record.
constexpr const char* kRecordSig =
    "static bool TqModuleUniversal::split_client_defined_storage_record(const string&, "
    "TqModuleUniversal::ClientDefinedStorageInfo&)";
// Key size in bytes passed to the cipher; the task secret is cut or zero-padded to this length.
constexpr std::size_t kKeyLength = 32;
// The storages file is read whole: a file this large is not one.
constexpr std::uintmax_t kMaxStoragesFileSize = 64ull * 1024 * 1024;

using telvinor::printable;
using tq_strings::starts_with;

// Builds the encrypted storages file path from the task id, e.g. task "42" gives
// "/opt/telvinor/var/tasks/42.client_defined_storages".
std::string storages_file_path(const std::string& task_id)
{
    return "/opt/telvinor/var/tasks/" + task_id + ".client_defined_storages";
}

constexpr const char* kLoadStoragesSig = "bool TqModuleUniversal::load_client_defined_storages()";

// How a step of the loading ends: its data read, the loading skipped (no
// storages, not an error of the task), or the loading failed.
enum class load_step { read, skip, fail };

// A missing secret file fails the whole load, while an unopenable file or an empty first line only
// skips it. Only the first line of the file becomes the secret.
[[nodiscard]] load_step read_task_secret(const std::string& secret_path, std::string& secret)
{
    constexpr const char* kSig = kLoadStoragesSig;
    if (!fs::exists(secret_path)) {
        TqLogStream(TqLogLvl::Error) << kSig << ": task secret file doesn't exist: " << secret_path << std::endl;
        return load_step::fail;
    }
    std::ifstream secret_file(secret_path, std::ios::in | std::ios::binary);
    if (!secret_file.is_open()) {
        TqLogStream(TqLogLvl::Error) << kSig << ": can't open task secret file: " << secret_path << std::endl;
        return load_step::skip;
    }
    // Reads up to the first newline; a secret file holding only a newline therefore counts as
    // empty.
    std::getline(secret_file, secret);
    if (secret.empty()) {
        TqLogStream(TqLogLvl::Error) << kSig << ": task secret is empty" << std::endl;
        return load_step::skip;
    }
    return load_step::read;
}

// A missing file is a skip, so a task without client storages still loads successfully.
[[nodiscard]] load_step read_storages_file(const std::string& storages_path, std::string& cipher_text)
{
    constexpr const char* kSig = kLoadStoragesSig;
    if (!fs::exists(storages_path))
        return load_step::skip;
    const std::uintmax_t size = fs::file_size(storages_path);
    TqLogStream(TqLogLvl::Debug) << "Found the file of methods: " << storages_path << ", size: " << size << std::endl;
    std::ifstream storages_file(storages_path, std::ios::in | std::ios::binary);
    if (!storages_file.is_open()) {
        TqLogStream(TqLogLvl::Error) << kSig << ": can't open: " << storages_path << std::endl;
        return load_step::skip;
    }
    // Checked before reading, so an oversized file fails without being loaded into memory.
    if (size > kMaxStoragesFileSize) {
        TqLogStream(TqLogLvl::Error) << kSig << ": read error from " << storages_path << std::endl;
        return load_step::fail;
    }
    // Reads every byte in binary mode; the extra parentheses keep the first iterator from being
    // parsed as a function declaration.
    cipher_text.assign((std::istreambuf_iterator<char>(storages_file)), std::istreambuf_iterator<char>());
    // Only a hard stream error fails here; reaching end of file is the normal way the copy stops.
    if (storages_file.bad()) {
        TqLogStream(TqLogLvl::Error) << kSig << ": read error from " << storages_path << std::endl;
        return load_step::fail;
    }
    return load_step::read;
}

// The storages file's text, up to its first NUL; the key is the task secret.
std::string decrypt_storages(const std::string& cipher_text, const std::string& secret)
{
    // Zero-initialised, so a secret shorter than 32 bytes leaves the rest of the key as zero
    // bytes; a longer one is cut to 32.
    unsigned char key[kKeyLength] = {};
    std::memcpy(key, secret.data(), std::min(secret.size(), kKeyLength));
    // CTR mode decrypts byte for byte, so the plain text has exactly the cipher text's length.
    std::string plain(cipher_text.size(), '\0');
    {
        // The cipher object is scoped to this block so it is destroyed before the key buffer is
        // wiped.
        cppcrypto::ctr cipher{cppcrypto::kuznyechik()};
        cipher.init(key, kKeyLength, reinterpret_cast<const unsigned char*>(telvinor::kPassPhrase),
                    telvinor::kPassPhraseIvLength);
        cipher.decrypt(reinterpret_cast<const unsigned char*>(cipher_text.data()), cipher_text.size(),
                       reinterpret_cast<unsigned char*>(&plain[0]));
    }
    // Wipes the stack copy of the key once decryption is done; the secret string itself is left as
    // it is.
    std::memset(key, 0, sizeof key);

    // Text after the first NUL byte is dropped; if there is no NUL, the whole decrypted buffer is
    // kept.
    const std::size_t end = plain.find('\0');
    if (end != std::string::npos)
        plain.resize(end);
    return plain;
}

// One record a line; a record that does not split is left out.
void add_storage_records(const std::string& plain, std::vector<TqModuleUniversal::ClientDefinedStorageInfo>& storages)
{
    // Blank lines, for example from a trailing newline, are skipped rather than reported as bad
    // records.
    for (const std::string& line : tq_strings::split(plain, "\n")) {
        if (line.empty())
            continue;
        TqModuleUniversal::ClientDefinedStorageInfo info;
        if (TqModuleUniversal::split_client_defined_storage_record(line, info))
            storages.push_back(info);
    }
}

} // namespace

// Runs four steps in order: read secret, read file, decrypt, parse. Returns true when there is
// nothing to load or loading finished, and false only on a failed step or an exception. Records
// are appended to whatever client_defined_storages already holds.
bool TqModuleUniversal::load_client_defined_storages()
{
    constexpr const char* kSig = kLoadStoragesSig;
    // Without a task id there is no file path to build, so loading is treated as done.
    if (options_.task_id.empty()) {
        TqLogStream(TqLogLvl::Debug) << "No task id -  client defined storages loading skipped" << std::endl;
        return true;
    }
    try {
        TqLogStream(TqLogLvl::Debug) << "Check method of access to client defined storage" << std::endl;

        std::string secret;
        const load_step secret_read = read_task_secret(get_task_secret(), secret);
        // A non-read step ends the load: skip maps to true and fail maps to false.
        if (secret_read != load_step::read)
            return secret_read == load_step::skip;
        std::string cipher_text;
        const load_step storages_read = read_storages_file(storages_file_path(options_.task_id), cipher_text);
        if (storages_read != load_step::read)
            return storages_read == load_step::skip;

        // Lines that fail to split are logged inside the splitter and left out, so a file with no
        // valid record still returns true with an empty list.
        add_storage_records(decrypt_storages(cipher_text, secret), client_defined_storages);

        if (!client_defined_storages.empty())
            TqLogStream(TqLogLvl::Debug) << "CLient defined methods of access to the storage: "
                                         << client_defined_storages.size() << std::endl;
        else
            TqLogStream(TqLogLvl::Debug) << client_defined_storages.size()
                                         << " methods of access to client defined storage loaded" << std::endl;
        return true;
    } catch (const std::exception& e) {
        // Filesystem calls such as file_size throw on error; any such exception turns into a false
        // result here.
        TqLogStream(TqLogLvl::Error) << kSig << ": " << e.what() << std::endl;
        return false;
    }
}

namespace {

constexpr const char* kStoragePrepareSig = "bool TqModuleUniversal::client_defined_storage_prepare()";

// A local-directory storage is usable when its folder exists (logged when not).
[[nodiscard]] bool is_usable_local_directory(const std::string& param)
{
    // The error_code overloads keep a permission or I/O error from throwing; such an error reads
    // as "doesn't exist" or "not a directory".
    boost::system::error_code ec;
    if (!fs::exists(param, ec)) {
        TqLogStream(TqLogLvl::Error) << printable(param) << " doen't exist" << std::endl;
        return false;
    }
    if (!fs::is_directory(param, ec)) {
        TqLogStream(TqLogLvl::Error) << printable(param) << " is not a directory" << std::endl;
        return false;
    }
    return true;
}

} // namespace

// Walks the loaded storages in order, and the first one that can be decided settles the outcome.
// Default storage (type 3) switches to autonomous mode at once. A local directory (type 1) that is
// missing is skipped in favour of the next entry. Any other type fails. An empty list succeeds
// without choosing anything.
bool TqModuleUniversal::client_defined_storage_prepare()
{
    constexpr const char* kSig = kStoragePrepareSig;
    if (client_defined_storages.empty()) {
        TqLogStream(TqLogLvl::Warning) << kSig << "No client defined storage" << std::endl;
        return true;
    }
    for (const auto& storage : client_defined_storages) {
        // With the check defined in this file, every type is rejected, so a non-empty list returns
        // false here.
        if (!check_supported_client_defined_storage(storage.type)) {
            TqLogStream(TqLogLvl::Info) << "The module doesn't support client defined storage type: " << storage.type
                                        << std::endl;
            return false;
        }
        // Recorded before the type checks, so after a failure these hold the storage last tried.
        chosen_storage_type = storage.type;
        chosen_storage_id = storage.id;

        if (storage.type == 3) {
            TqLogStream(TqLogLvl::Info) << kSig << " Using module default storage." << std::endl;
            options_.autonomous = true;
            return true;
        }
        if (storage.type != 1) {
            TqLogStream(TqLogLvl::Error) << kSig << ": unsupported client defined storage type: " << storage.type
                                         << std::endl;
            return false;
        }

        // The storage kind is written into the log literally because only type 1 reaches this
        // point.
        TqLogStream(TqLogLvl::Info) << "Use client defined storage '" << "local-directory" << "'@"
                                    << printable(storage.param) << std::endl;
        if (!is_usable_local_directory(storage.param))
            continue;
        // A restore keeps its own temporary directory; other operations work directly in the
        // storage folder.
        if (options_.operation != op_restore)
            options_.tmp_operation_directory = storage.param;
        if (!options_.autonomous_supported) {
            TqLogStream(TqLogLvl::Error) << "To use client defined storage the module MUST support autonomous mode"
                                         << std::endl;
            return false;
        }
        options_.autonomous = true;
        // The result of adapting the operation's options becomes the result of the whole
        // preparation.
        return adapt_operation_to_client_defined_storage();
    }
    // Reached only when every storage was a local directory that failed the folder check.
    TqLogStream(TqLogLvl::Error) << "There is no good client defined storage" << std::endl;
    return false;
}

// The operation's own options once a local-directory storage is chosen: the
// archive names the client gave carry the storage and lose it here.
bool TqModuleUniversal::adapt_operation_to_client_defined_storage()
{
    constexpr const char* kSig = kStoragePrepareSig;
    switch (options_.operation) {
    case op_backup: {
        // Backup into a client storage cannot also go to a remote host, so the host is dropped
        // with an info message instead of failing.
        if (!options_.remote_host.empty()) {
            TqLogStream(TqLogLvl::Info) << "Unable to use remote backup host while you use client defined storage"
                                        << std::endl;
            options_.remote_host.clear();
        }
        ClientDefinedArchiveInfo info;
        // A reference such as "local-directory 5@snap1" becomes "snap1". A name that does not
        // split keeps its original value.
        if (!options_.reference_snapshot.empty() &&
            split_client_defined_archive_name(options_.reference_snapshot, info)) {
            options_.reference_snapshot = info.name;
            TqLogStream(TqLogLvl::Info) << "Rename reference snapshot to: " << options_.reference_snapshot
                                        << std::endl;
        }
        return true;
    }
    // The restore meta file name loses its storage prefix in the same way, e.g. "s3:2@meta"
    // becomes "meta".
    case op_restore: {
        ClientDefinedArchiveInfo info;
        if (!options_.meta_file.empty() && split_client_defined_archive_name(options_.meta_file, info)) {
            options_.meta_file = info.name;
            TqLogStream(TqLogLvl::Info) << "Rename snapshot to: " << options_.meta_file << std::endl;
        }
        return true;
    }
    // Delete and verify work on the storage as given and need no option changes.
    case op_delete_from_client_defined_storage:
    case op_verify_in_client_defined_storage:
        return true;
    default:
        TqLogStream(TqLogLvl::Info) << kSig << ", line: " << 960 << ": unsupported operation: "
                                    << static_cast<int>(options_.operation) << std::endl;
        return false;
    }
}

// Expects a JSON object such as {"id":5,"method":{"local-directory":"/mnt/b"}}, which gives type 1
// with param "/mnt/b". An empty method object gives type 3 with no param. For s3 the param keeps
// the value's raw JSON, quotes included. The first member named local-directory or s3 decides the
// result. Every error is logged and returns false.
bool TqModuleUniversal::split_client_defined_storage_record(const std::string& record, ClientDefinedStorageInfo& info)
{
    namespace json = boost::json;
    try {
        const json::value value = json::parse(record);
        if (!value.is_object()) {
            TqLogStream(TqLogLvl::Error) << kRecordSig << ": json value is not an object" << std::endl;
            return false;
        }
        const json::object& object = value.get_object();
        const json::value* id = object.if_contains("id");
        const json::value* method = object.if_contains("method");
        if (id == nullptr || method == nullptr) {
            TqLogStream(TqLogLvl::Error) << kRecordSig << ": storage record format is invalid: " << printable(record)
                                         << std::endl;
            return false;
        }
        // Only integer JSON numbers are accepted; 5.0 or "5" are rejected.
        if (!id->is_int64()) {
            TqLogStream(TqLogLvl::Error) << kRecordSig << ": id is not a number: " << printable(record) << std::endl;
            return false;
        }
        // Written into info before the method is checked, so a later failure still leaves this id
        // in info.
        info.id = static_cast<int>(id->get_int64());
        if (!method->is_object()) {
            TqLogStream(TqLogLvl::Error) << kRecordSig << ": method is not an object" << std::endl;
            return false;
        }
        const json::object& members = method->get_object();
        if (members.empty()) {
            info.type = 3;
            info.param.clear();
            return true;
        }
        for (const auto& member : members) {
            // Serialising the key wraps it in quotes, which are stripped again to get the bare
            // member name.
            const std::string name = tq_strings::without_char(json::serialize(json::value(member.key())), '"');
            const std::string serialized = json::serialize(member.value());
            if (name == "local-directory") {
                info.type = 1;
                // All double quotes are removed from the serialised value, including any inside
                // the path itself.
                info.param = tq_strings::without_char(serialized, '"');
                return true;
            }
            if (name == "s3") {
                info.type = 2;
                info.param = serialized;
                return true;
            }
        }
        TqLogStream(TqLogLvl::Error) << kRecordSig << ": can't parse client defined storage json string: "
                                     << printable(record) << std::endl;
        return false;
    } catch (const boost::system::system_error& e) {
        TqLogStream(TqLogLvl::Error) << kRecordSig << ": boost::json: " << e.what() << ": " << printable(record)
                                     << std::endl;
        return false;
    } catch (const std::bad_alloc& e) {
        TqLogStream(TqLogLvl::Error) << kRecordSig << ": json parsing failed: " << e.what() << std::endl;
        return false;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kRecordSig << ": " << printable(e.what()) << std::endl;
        return false;
    }
}

// Reads "<kind><sep><id>@<name>", where the separator is one character of any kind that is
// skipped. For example "local-directory 12@snap" gives type 1, id 12, name "snap". Returns true
// only when a kind prefix, at least one digit and a non-empty name after '@' are all present.
bool TqModuleUniversal::split_client_defined_archive_name(const std::string& name, ClientDefinedArchiveInfo& info)
{
    std::size_t id_position = 0;
    if (starts_with(name, "local-directory")) {
        info.type = 1;
        // Each position is the prefix length plus one: "local-directory" has 15 characters,
        // "default" 7, "s3" 2.
        id_position = 16;
    } else if (starts_with(name, "default")) {
        info.type = 3;
        id_position = 8;
    } else if (starts_with(name, "s3")) {
        info.type = 2;
        id_position = 3;
    } else {
        return false;
    }
    if (name.size() <= id_position)
        return false;

    std::size_t i = id_position;
    // Spaces and tabs between the separator and the id are allowed.
    while (i < name.size() && (name[i] == ' ' || name[i] == '\t'))
        ++i;
    const std::size_t digits = i;
    long long id = 0;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
        id = id * 10 + (name[i] - '0');
        // Stops once the id passes INT_MAX, so the value cast to int below never overflows;
        // "s3:99999999999@a" is rejected.
        if (id > 0x7fffffffLL)
            return false;
        ++i;
    }
    if (i == digits)
        return false;
    info.id = static_cast<int>(id);

    // The search starts at the id position, so an '@' inside the kind prefix is never matched.
    // Trailing characters between the id and the '@' are ignored.
    const std::size_t at = name.find('@', id_position);
    info.name = at == std::string::npos ? std::string() : name.substr(at + 1);
    return !info.name.empty();
}

// Each member value of the JSON object must read "local-directory<sep>path" or "s3<sep>rest", e.g.
// "local-directory:/x" gives (1, "/x"). An empty object adds (3, ""). Unknown or empty values are
// logged or skipped, but the call still returns true; only a parse error or a non-object returns
// false.
bool TqModuleUniversal::parse_json_of_client_defined_storage(const std::string& json_text,
                                                             std::vector<std::pair<int, std::string>>& list)
{
    constexpr const char* kSig =
        "bool TqModuleUniversal::parse_json_of_client_defined_storage(const string&, "
        "std::vector<std::pair<int, std::__cxx11::basic_string<char> > >&)";
    namespace json = boost::json;
    try {
        const json::value value = json::parse(json_text);
        if (!value.is_object()) {
            TqLogStream(TqLogLvl::Error) << kSig << ": json value is not an object" << std::endl;
            return false;
        }
        const json::object& object = value.get_object();
        if (object.empty()) {
            list.emplace_back(3, std::string());
            return true;
        }
        for (const auto& member : object) {
            const std::string name = tq_strings::without_char(json::serialize(json::value(member.key())), '"');
            // All quotes are stripped from the value, so a string value becomes its bare text.
            const std::string text = tq_strings::without_char(json::serialize(member.value()), '"');
            TqLogStream(TqLogLvl::Debug) << "Key: " << name << ", value: " << text << std::endl;
            if (text.empty())
                continue;
            // The kind word alone names no archive.
            if (starts_with(text, "local-directory") && text.size() > 15) {
                // Drops the 15-character kind word and the separator after it; a value that is
                // exactly "local-directory:" adds an empty path.
                list.emplace_back(1, text.substr(16));
            } else if (starts_with(text, "s3") && text.size() > 2) {
                list.emplace_back(2, text.substr(3));
            } else {
                TqLogStream(TqLogLvl::Error) << kSig << ": wrong client defined storage type here: " << text
                                             << std::endl;
            }
        }
        return true;
    } catch (const std::bad_alloc& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": json parsing failed: " << e.what() << std::endl;
        return false;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": exception: " << e.what() << std::endl;
        return false;
    }
}

// Accepts no storage type: every call returns false.
bool TqModuleUniversal::check_supported_client_defined_storage(int)
{
    return false;
}

// Performs no deletion; each entry is only logged, and the call reports success.
bool TqModuleUniversal::delete_from_client_defined_storage(std::vector<std::pair<int, std::string>> list)
{
    TqLogStream(TqLogLvl::Warning) << "The module doesn't support deletion from client defined storage" << std::endl;
    for (const auto& entry : list)
        TqLogStream(TqLogLvl::Warning) << "Type: " << entry.first << " " << entry.second << std::endl;
    return true;
}
