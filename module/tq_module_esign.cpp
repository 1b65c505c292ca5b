// E-signature verification: the archive is checked by the archiver tool, the
// snapshot file by openssl, against signatures that the client daemon sends.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <new>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include "foundation/tq_logger.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_strings.h"
#include "foundation/tq_utils_common.h"
#include "module/tq_modules_common.h"

namespace {

constexpr const char* kTasksDirectory = "/opt/telvinor/var/tasks/";
constexpr const char* kArchiver = "/opt/telvinor/bin/tqfd";
constexpr const char* kOpenssl = "/usr/bin/openssl";

// Each task gets one fixed name per signature kind. For example, task id "42" gives
// /opt/telvinor/var/tasks/task_42.archive.sign, so two runs with the same task id use the same
// files.
std::string archive_sign_path(const std::string& task_id)
{
    return std::string(kTasksDirectory) + "task_" + task_id + ".archive.sign";
}

std::string snapshot_sign_path(const std::string& task_id)
{
    return std::string(kTasksDirectory) + "task_" + task_id + ".snapshot.sign";
}

// openssl takes the digest as an option of its own ("-" + name): only a
// plain word of letters, digits, '-' and '_' that does not start with '-'.
bool is_plain_digest_name(const std::string& name)
{
    // Without the leading '-' test, a name such as "-out" would reach openssl as an option of its
    // own. An empty name would leave a bare "-" in the command.
    if (name.empty() || name[0] == '-')
        return false;
    for (unsigned char c : name) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        if (!word)
            return false;
    }
    return true;
}

// Two hexadecimal digits per byte, read the way a stream reads an int; a
// pair that holds no number adds nothing, a last odd digit is ignored.
std::string decode_hex_pairs(const std::string& hex)
{
    std::string bytes;
    // The test i + 1 < size stops before a lone last digit. For example, "0aff" gives the bytes
    // 0x0a and 0xff, while "abc" reads only "ab" and drops "c".
    for (std::string::size_type i = 0; i + 1 < hex.size(); i += 2) {
        std::istringstream pair(hex.substr(i, 2));
        int value = 0;
        // std::hex reads as far as it can, so "1z" still gives 0x01 and "zz" gives nothing. The
        // mask keeps the stored value to one byte.
        if (pair >> std::hex >> value)
            bytes += static_cast<char>(value & 0xff);
    }
    return bytes;
}

// Creates the file anew: whatever stands at the path (an older signature, a
// symbolic link, a hard link to another file) is removed first and never
// written through.
[[nodiscard]] bool write_new_file(const std::string& path, const std::string& bytes, std::string& reason)
{
    struct stat st {};
    // lstat looks at the link itself, so a symbolic link is unlinked rather than followed. A
    // directory is left in place, and the O_EXCL open below then fails on it. When lstat fails,
    // for instance because nothing is there, the code goes straight to open.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(path.c_str()) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    // O_EXCL with O_NOFOLLOW makes the open fail if anything appeared at the path after the
    // unlink. The file is then never written through.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, made_mode::file);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    // The mode given to open passed through the umask.
    if (::fchmod(fd, made_mode::file) != 0) {
        reason = std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    bool ok = true;
    // write may store fewer bytes than asked, so the loop advances by n until all are written. A
    // call interrupted by a signal (EINTR) is retried.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // errno is read before close, which could overwrite it.
    if (!ok)
        reason = std::strerror(errno);
    // A close error is reported only if the writes succeeded, so the first failure's reason is
    // kept.
    if (::close(fd) != 0 && ok) {
        ok = false;
        reason = std::strerror(errno);
    }
    // Half a signature is no signature.
    if (!ok)
        ::unlink(path.c_str());
    return ok;
}

} // namespace

bool TqModuleUniversal::need_esign_for_operation(TqModuleOperations operation)
{
    // Only this operation asks for an e-signature. Every other operation returns false.
    return operation == op_verify_in_client_defined_storage;
}

// Returns false only when setup fails: bad json, an unsupported name, or a signature file that
// can't be written. Once both signature files exist it returns true, and the verdict goes to
// stdout. It is "Trusted" only when both the archive check and the snapshot check pass.
bool TqModuleUniversal::verify_in_client_defined_storage()
{
    constexpr const char* kSig = "virtual bool TqModuleUniversal::verify_in_client_defined_storage()";

    // The snapshot file unpacked for this task is only needed while we verify.
    struct UnpackedSnapshotCleanup {
        TqModuleUniversal& module;
        ~UnpackedSnapshotCleanup()
        {
            // The destructor runs on every return, the early false ones included, so the unpacked
            // snapshot directory never outlives this call.
            if (!module.reference_snapshot_directory.empty())
                module.remove_reference_snapshot_directory();
        }
    } unpacked_cleanup{*this};

    std::string name;
    std::string archive_sign;
    std::string snapshot_sign;
    // Keys absent from the json leave their strings empty. An empty signature string later decodes
    // to an empty file, which signed_by rejects.
    if (!parse_esign_json(options_.esign, name, archive_sign, snapshot_sign)) {
        TqLogStream(TqLogLvl::Error) << kSig << ": can't parse json: " << telvinor::printable(options_.esign)
                                     << std::endl;
        return false;
    }

    ClientDefinedArchiveInfo archive;
    if (!split_client_defined_archive_name(name, archive) || archive.type != 1) {
        TqLogStream(TqLogLvl::Error) << kSig << ": unsupported client defined storage here: " << name << std::endl;
        return false;
    }
    // The archive lies in the storage's directory, which is this task's
    // operation directory; a bare name would be looked for wherever we run.
    std::string archive_file = archive.name;
    // For example, "a.tar" with the operation directory "/tmp/op" becomes "/tmp/op/a.tar". An
    // absolute name is kept as it is.
    if (archive_file[0] != '/' && !options_.tmp_operation_directory.empty())
        archive_file = options_.tmp_operation_directory + "/" + archive_file;

    // A signature file that can't be removed is logged; the result is
    // still given.
    const auto remove_sign_file = [&](const std::string& file) {
        boost::system::error_code ec;
        boost::filesystem::remove(file, ec);
        if (ec)
            TqLogStream(TqLogLvl::Warning) << kSig << ": can't remove " << file << ": " << ec.message() << std::endl;
        TqLogStream(TqLogLvl::Debug) << "Remove obsoleted e-sign " << file << std::endl;
    };

    const std::string archive_sign_file = archive_sign_path(options_.task_id);
    // The archive signature is written first. If the snapshot one then fails, the archive file is
    // removed so that nothing is left behind for this task.
    if (!write_esign(archive_sign, archive_sign_file))
        return false;
    TqLogStream(TqLogLvl::Debug) << "Create e-sign " << archive_sign_file << std::endl;

    const std::string snapshot_sign_file = snapshot_sign_path(options_.task_id);
    if (!write_esign(snapshot_sign, snapshot_sign_file)) {
        remove_sign_file(archive_sign_file);
        return false;
    }
    TqLogStream(TqLogLvl::Debug) << "Create e-sign " << snapshot_sign_file << std::endl;

    // A document without a signature proves nothing, whatever a checker
    // makes of an empty signature file.
    const auto signed_by = [&](const std::string& sign_file, const std::string& file) {
        boost::system::error_code ec;
        // An error from file_size counts as unsigned, the same as a zero size. Hex with no
        // readable pairs also ends as an empty file.
        const auto size = boost::filesystem::file_size(sign_file, ec);
        if (!ec && size != 0)
            return true;
        TqLogStream(TqLogLvl::Error) << kSig << ": there is no e-sign for: '" << file << "'" << std::endl;
        return false;
    };
    // Both presence checks run before either verification, so a missing signature is logged for
    // each document. The && skips the external check for an unsigned document.
    const bool archive_signed = signed_by(archive_sign_file, archive_file);
    const bool snapshot_signed = signed_by(snapshot_sign_file, options_.meta_file);
    const bool archive_ok = archive_signed && check_filename_by_esing(options_.key_file, options_.sign_hash,
                                                                      archive_sign_file, archive_file, false);
    const bool snapshot_ok = snapshot_signed && check_filename_by_esing(options_.key_file, options_.sign_hash,
                                                                        snapshot_sign_file, options_.meta_file, true);

    // Both signature files are removed whatever the verdict, since the same paths are reused by
    // any later run with this task id.
    remove_sign_file(archive_sign_file);
    remove_sign_file(snapshot_sign_file);

    std::cout << "VERIFICATION RESULT:" << (archive_ok && snapshot_ok ? "Trusted" : "Wrong status") << std::endl;
    return true;
}

// Keys are matched by name and unknown keys are ignored. Each value is serialized and stripped of
// '"'. For example, the string "abc" becomes abc and the number 5 becomes "5". An empty object is
// rejected, but an object missing some of the three keys still returns true.
bool TqModuleUniversal::parse_esign_json(const std::string& json, std::string& archive_name,
                                         std::string& archive_sign, std::string& snapshot_sign)
{
    constexpr const char* kSig = "virtual bool TqModuleUniversal::parse_esign_json(const string&, "
                                 "std::__cxx11::string&, std::__cxx11::string&, std::__cxx11::string&)";
    try {
        const boost::json::value document = boost::json::parse(json);
        if (!document.is_object()) {
            TqLogStream(TqLogLvl::Error) << kSig << ": json value is not an object" << std::endl;
            return false;
        }
        const boost::json::object& members = document.as_object();
        if (members.empty()) {
            TqLogStream(TqLogLvl::Error) << kSig << ": json object value is empty" << std::endl;
            return false;
        }
        for (const auto& member : members) {
            const std::string key =
                tq_strings::without_char(boost::json::serialize(boost::json::value(member.key())), '"');
            const std::string value = tq_strings::without_char(boost::json::serialize(member.value()), '"');
            if (key == "archive_name")
                archive_name = value;
            else if (key == "archive_sign")
                archive_sign = value;
            else if (key == "snapshot_sign")
                snapshot_sign = value;
        }
        return true;
    } catch (const std::bad_alloc& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": json parsing failed: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": " << e.what() << std::endl;
    }
    return false;
}

// The hex text is turned into raw bytes and written as a new file at path. Any failure is logged
// and returns false, with the detailed reason only at debug level.
bool TqModuleUniversal::write_esign(const std::string& hex, const std::string& path)
{
    constexpr const char* kSig = "bool TqModuleUniversal::write_esign(const string&, const string&)";
    try {
        const std::string bytes = decode_hex_pairs(hex);
        std::string reason;
        if (!write_new_file(path, bytes, reason)) {
            TqLogStream(TqLogLvl::Error) << kSig << ": can't create: " << path << std::endl;
            TqLogStream(TqLogLvl::Debug) << path << ": " << reason << std::endl;
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": " << e.what() << std::endl;
    }
    return false;
}

// use_openssl picks the tool: openssl for the snapshot file and the archiver for the archive. Each
// path is passed through escape_in_single_quotes and wrapped in single quotes in one command
// string.
bool TqModuleUniversal::check_filename_by_esing(const std::string& key, const std::string& digest,
                                                const std::string& sign_file, const std::string& file,
                                                bool use_openssl)
{
    constexpr const char* kSig = "bool TqModuleUniversal::check_filename_by_esing(const string&, const string&, "
                                 "const string&, const string&, bool)";
    try {
        TqLogStream(TqLogLvl::Debug) << "Verify the file: " << file << " by e-sing located in " << sign_file
                                     << ", public key: " << key << std::endl;
        using telvinor::escape_in_single_quotes;
        std::string command;
        if (use_openssl) {
            // The digest is the one part not quoted, so it must be a plain word. For example,
            // "sha256" becomes the option "-sha256".
            if (!is_plain_digest_name(digest)) {
                TqLogStream(TqLogLvl::Error) << kSig << ": the digest name is not a plain word: "
                                             << telvinor::as_quoted(digest) << std::endl;
                TqLogStream(TqLogLvl::Error) << kSig << ": Verification of: '" << file << "': [ failed ]"
                                             << std::endl;
                return false;
            }
            command = std::string(kOpenssl) + " dgst -signature '" + escape_in_single_quotes(sign_file) + "' -" +
                      digest + " -verify '" + escape_in_single_quotes(key) + "' '" + escape_in_single_quotes(file) +
                      "'";
        } else {
            command = std::string(kArchiver) + " -n '" + escape_in_single_quotes(file) + "' -g '" +
                      escape_in_single_quotes(sign_file) + "' --verify --public-key '" +
                      escape_in_single_quotes(key) + "'";
        }
        std::string output;
        // Only the exit status decides the result: 0 means verified. The captured output is not
        // inspected.
        const int status = tq_utils_common::execute_command(command, output);
        if (status != 0) {
            TqLogStream(TqLogLvl::Error) << kSig << ": Verification of: '" << file << "': [ failed ]" << std::endl;
            return false;
        }
        TqLogStream(TqLogLvl::Info) << "Verification of: '" << file << "': [ ok ]" << std::endl;
        return true;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": " << e.what() << std::endl;
    }
    return false;
}
