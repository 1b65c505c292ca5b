// Snapshot files, backup completion, restore and replica.

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/filesystem.hpp>

#include "foundation/tq_file_errors.h"
#include "foundation/tq_file_modes.h"
#include "foundation/tq_logger.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_signal_events.h"
#include "foundation/tq_strings.h"
#include "foundation/tq_utils_common.h"
#include "module/tq_modules_common.h"
#include "module/tq_snapshot_reader.h"

namespace fs = boost::filesystem;

namespace {

// The archiver program that the commands built below start; report_backup_file_listing and
// make_restore both put it first on their command lines.
constexpr const char* kTqfd = "/opt/telvinor/bin/tqfd";

using telvinor::q;

// shield_string_for_command cannot carry a line break (a backslash before it
// continues the line): such a value is refused like any unsafe shell value.
std::string shielded(std::string value)
{
    // The third character of the set is the NUL byte: the three-argument string constructor keeps
    // it, where a plain literal would end the set there, so a value with an embedded NUL is
    // refused as well as one with a line break.
    if (value.find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
        throw telvinor::unsafe_shell_value("value can't be used in a command line: " + telvinor::as_quoted(value));
    // shield_string_for_command changes the copy in place; the caller's string stays as it was,
    // since value is taken by value.
    shield_string_for_command(value);
    return value;
}

} // namespace

// Example: operation directory /tmp/op and archive name a give /tmp/op/a, or /tmp/op/a.tqfd in an
// autonomous run; close_backup reports this as the main archive file name only when autonomous.
std::string TqModuleUniversal::archive_filename() const
{
    const std::string base = options_.tmp_operation_directory + "/" + options_.archive_name;
    return options_.autonomous ? base + ".tqfd" : base;
}

// The working folder a backup fills before pack_snapshot_file turns it into the .snap file beside
// it; the meta file and the leveldb folder both lie inside it.
std::string TqModuleUniversal::snapshot_directory_path() const
{
    return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap_dir";
}

// Example: /tmp/op and a give /tmp/op/a.snap_dir/a.meta; report_backup_file_listing hands this
// path to the archiver's listing command.
std::string TqModuleUniversal::meta_filename() const
{
    return snapshot_directory_path() + "/" + options_.archive_name + ".meta";
}

// A sibling of the .snap_dir folder, not inside it: tar runs from inside that folder and packs
// ".", so the archive it writes is not among the files it packs.
std::string TqModuleUniversal::snapshot_filename() const
{
    return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap";
}

// The same path as snapshot_directory_path plus /leveldb; close_backup removes it before packing
// so that it is left out of the snapshot file.
std::string TqModuleUniversal::leveldb_directory_path() const
{
    return options_.tmp_operation_directory + "/" + options_.archive_name + ".snap_dir/leveldb";
}

// Returns the field as the unpack set it, which may still be empty; the callers here that remove
// it test for empty first.
std::string TqModuleUniversal::reference_snapshot_directory_path() const
{
    constexpr const char* kSig = "std::__cxx11::string TqModuleUniversal::reference_snapshot_directory_path() const";
    TqLogStream(TqLogLvl::Debug) << kSig << " : " << reference_snapshot_directory << std::endl;
    return reference_snapshot_directory;
}

// Example: /tmp/op/a.tqfd.signature in an autonomous run, /tmp/op/a.signature otherwise;
// report_backup_files prints it as the archive sign file name.
std::string TqModuleUniversal::archive_sign_filename()
{
    return archive_filename() + ".signature";
}

namespace {

// The log prefix of the whole unpack chain (unpack_snapshot_directory, snapshot_unpack_request,
// take_unpack_result, find_unpacked_meta_file, take_unpacked_snapshot_file and log_refusal), so
// that every message of one unpack carries the same name.
constexpr const char* kUnpackSnapshotFileSig = "int TqModuleUniversal::unpack_snapshot_file(const string&)";

void log_refusal(const std::string& file, const std::string& reason)
{
    TqLogStream(TqLogLvl::Error) << kUnpackSnapshotFileSig << ": refusing the snapshot file " << file << ": "
                                 << reason << std::endl;
}

// The base of the unpack folder's name: <stem>.snap_dir in the operation
// directory, or beside the file when there is none (delete and verify take
// none), never at the root of the file system.
std::string unpack_directory_base(const std::string& file, const std::string& operation_directory)
{
    // Example: file /data/x/full1.snap with operation directory /tmp/op gives
    // /tmp/op/full1.snap_dir; with none it gives /data/x/full1.snap_dir.
    std::string base = operation_directory;
    if (base.empty()) {
        base = fs::path(file).parent_path().string();
        // A file given without a folder has an empty parent; "." keeps the result relative,
        // ./full1.snap_dir, instead of /full1.snap_dir at the root.
        if (base.empty())
            base = ".";
    }
    return base + "/" + fs::path(file).filename().stem().string() + ".snap_dir";
}

// Between two blocks of an unpack: a pause is served where it stands, a
// termination request stops the unpack, which removes what it wrote before
// the request is served.
bool unpack_may_go_on()
{
    // A recorded termination stops the unpack without being dispatched here: dispatching it would
    // end the program before the reader removes what it wrote. take_unpack_result and
    // pack_snapshot_file dispatch it once the reader has returned stopped.
    if (TqModuleSignalHandler::termination_requested())
        return false;
    // Dispatching may serve a pause and block here until a continue comes, so the request is
    // looked at again afterwards.
    tq_utils_common::dispatch_signal_events();
    return !TqModuleSignalHandler::termination_requested();
}

// The snapshot file just packed, read as a restore reads it, into a fresh
// folder inside the snapshot directory (which every way out of a backup
// removes) that goes again at once.
tq_snapshot_reader::unpack_result read_back_snapshot_file(const std::string& file, const std::string& directory,
                                                          const tq_snapshot_reader::snapshot_limits& limits)
{
    tq_snapshot_reader::unpack_request request;
    request.file = file;
    // The reader makes a fresh folder from this name; result.folder holds the folder it made,
    // which is why the removal below uses that and not this string.
    request.folder = directory + "/.read_back.";
    request.fresh = true;
    request.limits = limits;
    request.go_on = &unpack_may_go_on;
    const tq_snapshot_reader::unpack_result result = tq_snapshot_reader::unpack_snapshot_file(request);
    // Other outcomes are not cleaned here: whatever they leave lies inside the snapshot directory,
    // which the backup's clean-up removes as a whole.
    if (result.status == tq_snapshot_reader::unpack_result::outcome::unpacked) {
        // The error_code form: a failed removal is not reported, and the read-back result stands
        // as it is.
        boost::system::error_code ec;
        fs::remove_all(result.folder, ec);
    }
    return result;
}

} // namespace

// Three limits passed positionally, whose meaning is the reader's. Both the backup's read-back and
// the restore's unpack take them from here, so a snapshot file that passes its read-back passes a
// later unpack under the same limits.
tq_snapshot_reader::snapshot_limits TqModuleUniversal::snapshot_file_limits() const
{
    // A snapshot file holds the archiver's meta file and the few files a
    // module keeps beside it: a file of these sizes is no small one.
    return tq_snapshot_reader::snapshot_limits{256u * 1024 * 1024, 512u * 1024 * 1024, 1000};
}

// Two steps: unpack into a folder and find its meta file, then take the result, which removes the
// snapshot file unless it is kept and sets meta_file_path. A .meta file given directly ends the
// first step at once, and the second finds no file recorded and returns done.
int TqModuleUniversal::unpack_snapshot_file(const std::string& file)
{
    const int unpacked = unpack_snapshot_directory(file);
    if (unpacked != snapshot_step::done)
        return unpacked;
    return take_unpacked_snapshot_file();
}

int TqModuleUniversal::unpack_snapshot_directory(const std::string& file)
{
    constexpr const char* kSig = kUnpackSnapshotFileSig;
    TqLogStream(TqLogLvl::Debug) << kSig << " : " << "unpacking: " << file << std::endl;
    // Cleared first, so that a failed call or a .meta file leaves no earlier unpack for
    // take_unpacked_snapshot_file to act on.
    unpacked_snapshot_ = unpacked_snapshot{};

    // Only the last extension counts: a.snap gives .snap, a.tar.gz gives .gz, and the comparison
    // is case-sensitive, so a.SNAP is refused.
    const std::string extension = fs::path(file).filename().extension().string();
    if (extension == ".meta") {
        options_.meta_file_path = file;
        return snapshot_step::done;
    }
    if (extension != ".snap") {
        TqLogStream(TqLogLvl::Error) << "Invalid snapshot file extension: " << telvinor::as_quoted(file) << std::endl;
        return snapshot_step::failed;
    }

    // Delete and verify work on the client's own copy of the snapshot file:
    // it stays where it is.
    const bool client_copy = options_.operation == op_delete_from_client_defined_storage ||
                             options_.operation == op_verify_in_client_defined_storage;
    // snapshot_unpack_request, the directory listing and the removal in find_unpacked_meta_file
    // can throw filesystem_error, which becomes failed here; other exception types pass on to the
    // caller.
    try {
        const tq_snapshot_reader::unpack_request request = snapshot_unpack_request(file, client_copy);
        if (!take_unpack_result(file, tq_snapshot_reader::unpack_snapshot_file(request)))
            return snapshot_step::failed;
        // The snapshot file is kept when it is the client's copy or the run is autonomous;
        // otherwise it is removed once a meta file is found, or at once when none is.
        return find_unpacked_meta_file(file, options_.autonomous || client_copy);
    } catch (const fs::filesystem_error& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": filesystem error: " << e.what() << std::endl;
        return snapshot_step::failed;
    }
}

// The folder is <stem>.snap_dir where the restore unpacks, made afresh; a
// fresh one beside it where that name may be another's. A file-system
// error is thrown.
tq_snapshot_reader::unpack_request TqModuleUniversal::snapshot_unpack_request(const std::string& file,
                                                                              bool client_copy)
{
    constexpr const char* kSig = kUnpackSnapshotFileSig;
    tq_snapshot_reader::unpack_request request;
    request.file = file;
    // unpack_directory is the named restore folder once define_restore_directory has succeeded,
    // and the operation directory before that; an empty one sends the folder beside the file.
    request.folder = unpack_directory_base(file, unpack_directory());
    // Beside the client's copy, <stem>.snap_dir may be the working folder of
    // a backup of that archive name; a backup's reference may be named like
    // the backup itself (-n full1 -s full1.snap): both go to a fresh folder.
    request.fresh = client_copy || options_.operation == op_backup || options_.operation == op_backup_list ||
                    options_.operation == op_create_replica;
    request.limits = snapshot_file_limits();
    // Set at once, so that the clean-up also finds a half-filled folder.
    request.folder_made = [this](const std::string& folder) { reference_snapshot_directory = folder; };
    request.go_on = &unpack_may_go_on;
    if (request.fresh) {
        // With -n full1 this is /tmp/op/full1, the prefix of this run's own .snap_dir and .snap,
        // handed to the reader as the name its fresh folder is not to take.
        request.avoided = options_.tmp_operation_directory + "/" + options_.archive_name;
        // The reader makes the fresh folder's name from this string ending in a dot;
        // reference_snapshot_directory is set through folder_made, not here.
        request.folder += ".";
        return request;
    }
    // The folder name is fixed on this path, so it is recorded at once and whatever already stands
    // under that name is cleared.
    reference_snapshot_directory = request.folder;
    // symlink_status sees a link, dangling or not, as itself instead of following it; remove_all
    // then removes the link and not what it points to.
    if (fs::exists(fs::symlink_status(request.folder))) {
        TqLogStream(TqLogLvl::Warning) << kSig << ": Removing already existing directory " << request.folder
                                       << std::endl;
        fs::remove_all(request.folder);
    }
    // Only the parent is made here; the folder itself is not.
    fs::create_directories(fs::path(request.folder).parent_path());
    return request;
}

// Only unpacked gives true; each other outcome is logged or served in its own way, and the final
// return covers a status value outside the four enumerators.
bool TqModuleUniversal::take_unpack_result(const std::string& file, const tq_snapshot_reader::unpack_result& result)
{
    constexpr const char* kSig = kUnpackSnapshotFileSig;
    switch (result.status) {
    case tq_snapshot_reader::unpack_result::outcome::unpacked:
        return true;
    case tq_snapshot_reader::unpack_result::outcome::refused:
        // Nothing of a refused file stays; the file itself does.
        log_refusal(file, result.problem);
        return false;
    case tq_snapshot_reader::unpack_result::outcome::stopped:
        // What was written is gone: the termination is served now.
        tq_utils_common::dispatch_signal_events();
        return false;
    case tq_snapshot_reader::unpack_result::outcome::failed:
        // A failed unpack may already have made its folder: recording it lets
        // remove_reference_snapshot_directory find and remove it in the clean-up.
        if (!result.folder.empty())
            reference_snapshot_directory = result.folder;
        TqLogStream(TqLogLvl::Error) << kSig << ": " << result.problem << std::endl;
        return false;
    }
    return false;
}

int TqModuleUniversal::find_unpacked_meta_file(const std::string& file, bool keep_file)
{
    constexpr const char* kSig = kUnpackSnapshotFileSig;
    const std::string directory = reference_snapshot_directory;
    // Only the folder's top level is searched, and the loop stops at the first entry whose
    // extension is .meta.
    for (fs::directory_iterator it(directory), end; it != end; ++it) {
        if (it->path().extension() == ".meta") {
            unpacked_snapshot_ = unpacked_snapshot{file, it->path().string(), keep_file};
            return snapshot_step::done;
        }
    }
    // No restore can use it, busy or not: it goes at once.
    if (!keep_file)
        remove_snapshot_file(file);
    TqLogStream(TqLogLvl::Debug) << kSig << ": unpacked " << file << " into " << directory << std::endl;
    TqLogStream(TqLogLvl::Error) << kSig << ": Snapshot doesn't contain any metafile!" << std::endl;
    return snapshot_step::failed;
}

int TqModuleUniversal::take_unpacked_snapshot_file()
{
    constexpr const char* kSig = kUnpackSnapshotFileSig;
    // Taken and cleared before any removal, so a later call, or one after a throw, finds nothing
    // to take and returns done.
    const unpacked_snapshot taken = unpacked_snapshot_;
    unpacked_snapshot_ = unpacked_snapshot{};
    if (taken.file.empty())
        return snapshot_step::done;
    try {
        if (!taken.keep_file)
            remove_snapshot_file(taken.file);
    } catch (const fs::filesystem_error& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": filesystem error: " << e.what() << std::endl;
        return snapshot_step::failed;
    }
    // Set only after the snapshot file is dealt with, so a failed removal leaves meta_file_path as
    // it was.
    options_.meta_file_path = taken.meta_file;
    return snapshot_step::done;
}

// fs::remove throws filesystem_error on failure; a file that is already gone makes it return
// false, not throw.
void TqModuleUniversal::remove_snapshot_file(const std::string& file)
{
    TqLogStream(TqLogLvl::Info) << "Removing obsolete snapshot file: " << file << std::endl;
    fs::remove(file);
}

int TqModuleUniversal::pack_snapshot_file() const
{
    constexpr const char* kSig = "int TqModuleUniversal::pack_snapshot_file() const";
    std::string command;
    try {
        // quote_operand_for_shell throws unsafe_shell_value for a path it can't quote, which turns
        // into failed before any command runs. tar starts inside the snapshot directory and packs
        // ".", so member names are relative, such as ./a.meta.
        command = "cd " + telvinor::quote_operand_for_shell(snapshot_directory_path()) + " && " + "/bin/tar" +
                  " czf " + telvinor::quote_operand_for_shell(snapshot_filename()) + " .";
    } catch (const telvinor::unsafe_shell_value& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": " << e.what() << std::endl;
        return snapshot_step::failed;
    }
    std::string output;
    // A nonzero status fails the pack; the output is logged twice, with the command at debug level
    // and as the reason at error level.
    const int status = tq_utils_common::execute_command(command, output);
    if (status != 0) {
        TqLogStream(TqLogLvl::Debug) << kSig << ": command: '" << command << "' returned code: " << status
                                     << " result: " << output << std::endl;
        TqLogStream(TqLogLvl::Error) << "Unable to pack snapshot file: " << output << std::endl;
        return snapshot_step::failed;
    }
    // tar made it under whatever umask the run has.
    if (!tq_file_modes::set_file_mode(snapshot_filename(), made_mode::snapshot_file)) {
        TqLogStream(TqLogLvl::Error) << kSig << ": can't set the mode of " << snapshot_filename() << ": "
                                     << std::strerror(errno) << std::endl;
        return snapshot_step::failed;
    }
    // A snapshot file that the reader refuses restores nothing: it is no
    // backup to report.
    const tq_snapshot_reader::unpack_result read_back =
        read_back_snapshot_file(snapshot_filename(), snapshot_directory_path(), snapshot_file_limits());
    // Only unpacked counts as a packed backup: failed leaves the switch and is logged below, so
    // all three other outcomes give failed.
    switch (read_back.status) {
    case tq_snapshot_reader::unpack_result::outcome::unpacked:
        return snapshot_step::done;
    case tq_snapshot_reader::unpack_result::outcome::refused:
        TqLogStream(TqLogLvl::Error) << kSig << ": a restore would refuse the snapshot file " << snapshot_filename()
                                     << ": " << read_back.problem << std::endl;
        return snapshot_step::failed;
    case tq_snapshot_reader::unpack_result::outcome::stopped:
        // What was read back is gone: the termination is served now.
        tq_utils_common::dispatch_signal_events();
        return snapshot_step::failed;
    case tq_snapshot_reader::unpack_result::outcome::failed:
        break;
    }
    TqLogStream(TqLogLvl::Error) << kSig << ": can't read back the snapshot file " << snapshot_filename() << ": "
                                 << read_back.problem << std::endl;
    return snapshot_step::failed;
}

namespace {

constexpr const char* kCloseBackupSig = "bool TqModuleUniversal::close_backup(const bool&)";

// The client-defined storage an autonomous backup went to, as the client
// reads it; nullptr for none.
const char* client_defined_storage_kind(int type)
{
    switch (type) {
    case 1:
        return "local-directory";
    case 2:
        return "s3";
    case 3:
        return "default";
    default:
        return nullptr;
    }
}

const char* backup_type_text(int type)
{
    switch (type) {
    case backup_full:
        return "a full";
    case backup_incremental:
        return "an incremental";
    case backup_differential:
        return "a differential";
    default:
        return "";
    }
}

} // namespace

bool TqModuleUniversal::close_backup(const bool& replica)
{
    constexpr const char* kSig = kCloseBackupSig;
    try {
        // The leveldb folder is kept out of the snapshot file by removing it before tar packs the
        // snapshot directory; remove_all throws filesystem_error, caught below.
        fs::remove_all(leveldb_directory_path());

        // From here on the snapshot file is this run's: a termination while
        // tar writes it must not leave a half-written one behind.
        snapshot_file_packed_ = true;
        // If the pack fails, snapshot_file_packed_ is true and snapshot_file_reported_ false, so
        // remove_backup_scratch deletes any partial .snap left behind.
        if (pack_snapshot_file() != snapshot_step::done) {
            TqLogStream(TqLogLvl::Error) << kSig << ": can't create the main snapshot file: " << std::endl;
            return false;
        }

        // Example: an autonomous run with /tmp/op and a reports /tmp/op/a.tqfd; otherwise the
        // snapshot file /tmp/op/a.snap itself is the result.
        const std::string result = options_.autonomous ? archive_filename() : snapshot_filename();
        // From here snapshot_file_reported_ is true, so a termination no longer removes the .snap
        // file.
        report_backup_files(result);
        if (!report_backup_file_listing(replica, result))
            return false;
        // Only after the listing, which reads the meta file inside the snapshot directory that
        // this removes.
        remove_backup_directories();

        if (options_.archiving_supported && options_.archiving)
            make_archiving();

        TqLogStream(TqLogLvl::Info) << "The task to make " << backup_type_text(options_.backup_type)
                                    << " backup of resource '" << options_.resource << "' completed successfully"
                                    << std::endl
                                    << std::endl;
        return true;
    } catch (const fs::filesystem_error& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": filesystem error: " << e.what() << std::endl;
        return false;
    } catch (const telvinor::unsafe_shell_value& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": " << e.what() << std::endl;
        return false;
    }
}

// The result lines the client daemon reads.
void TqModuleUniversal::report_backup_files(const std::string& result)
{
    // The storage line appears only in an autonomous run and only for types 1 to 3; the three file
    // lines follow in every case, in this order.
    if (options_.autonomous) {
        const char* kind = client_defined_storage_kind(chosen_storage_type);
        if (kind != nullptr)
            std::cout << "CLIENT DEFINED STORAGE:" << kind << "@" << chosen_storage_id << std::endl;
    }
    std::cout << "MAIN ARCHIVE FILENAME:" << result << std::endl;
    std::cout << "MAIN SNAPSHOT FILENAME:" << snapshot_filename() << std::endl;
    std::cout << "MAIN ARCHIVE SIGN FILENAME:" << archive_sign_filename() << std::endl;
    // Marks the snapshot file as handed over: from here remove_backup_scratch leaves it in place.
    snapshot_file_reported_ = true;
}

// The archive's file listing, when the module asks for one; false when the
// archiver can't list it.
bool TqModuleUniversal::report_backup_file_listing(const bool& replica, const std::string& result)
{
    constexpr const char* kSig = kCloseBackupSig;
    boost::system::error_code ec;
    // True with no listing for a replica, when no listing was asked, or when the result file is
    // missing or can't be checked, since the error_code form of exists then gives false.
    if (replica || !file_list || !fs::exists(result, ec))
        return true;
    // The meta file path is put in single quotes with escape_in_single_quotes, where the other
    // commands here use quote_operand_for_shell, q or shielded.
    const std::string command =
        std::string(kTqfd) + " -l '" + telvinor::escape_in_single_quotes(meta_filename()) + "' -v 1";
    std::string output;
    // A failed listing fails close_backup after the result lines were printed; the .snap then
    // stays, since it is already reported.
    if (tq_utils_common::execute_command(command, output) != 0) {
        TqLogStream(TqLogLvl::Error) << kSig << ": command produced error: " << command << std::endl;
        TqLogStream(TqLogLvl::Error) << "Command output start: ---------------------------------------------- "
                                     << std::endl;
        TqLogStream(TqLogLvl::Error) << output << std::endl;
        TqLogStream(TqLogLvl::Error) << "Command output end ------------------------------------------------- "
                                     << std::endl;
        return false;
    }
    std::cout << "FILE LISTING START:" << std::endl;
    // The archiver's output goes out as it came between the two markers; nothing adds a line break
    // before the end marker.
    std::cout << output;
    std::cout << "FILE LISTING END" << std::endl;
    return true;
}

// This run's snapshot directory and the unpacked reference snapshot directory.
void TqModuleUniversal::remove_backup_directories()
{
    // Throws on failure; close_backup catches it.
    fs::remove_all(snapshot_directory_path());

    const std::string reference = reference_snapshot_directory_path();
    // is_directory throws for a path it can't examine, unlike the error_code calls in
    // remove_backup_scratch.
    if (!reference.empty() && fs::is_directory(reference)) {
        TqLogStream(TqLogLvl::Info) << "Remove obsolete file: " << reference << std::endl;
        fs::remove_all(reference);
    }
}

// Example: full1 is plain; ".", ".." and a/b are not. An empty name passes this test, which is why
// remove_backup_scratch checks for it separately.
bool TqModuleUniversal::is_plain_archive_name() const
{
    const std::string& name = options_.archive_name;
    return name != "." && name != ".." && name.find('/') == std::string::npos;
}

void TqModuleUniversal::remove_backup_scratch()
{
    boost::system::error_code ec;
    // Without a plain archive name the run made nothing there.
    if (!options_.tmp_operation_directory.empty() && !options_.archive_name.empty() && is_plain_archive_name()) {
        // Every call here takes an error_code: this runs on the shutdown path, where a throw would
        // skip the rest of the clean-up.
        if (fs::exists(snapshot_directory_path(), ec)) {
            TqLogStream(TqLogLvl::Info) << "Remove snapshot directory: " << snapshot_directory_path() << std::endl;
            fs::remove_all(snapshot_directory_path(), ec);
        }
        // A snapshot file nobody was told about is no result.
        if (snapshot_file_packed_ && !snapshot_file_reported_)
            fs::remove(snapshot_filename(), ec);
    }
    // Runs whatever the archive name: the reference folder is recorded on its own by the unpack.
    remove_reference_snapshot_directory();
}

// Backups also clear their own snapshot directory and any unreported .snap file; every other
// operation has only the unpacked reference folder to clear.
void TqModuleUniversal::remove_scratch_after_shutdown()
{
    switch (options_.operation) {
    case op_backup:
    case op_backup_list:
    case op_create_replica:
        remove_backup_scratch();
        break;
    default:
        remove_reference_snapshot_directory();
        break;
    }
}

int TqModuleUniversal::define_restore_directory()
{
    constexpr const char* kSig = "virtual int TqModuleUniversal::define_restore_directory()";
    try {
        // Patching reuses an earlier restore's folder, <archive to patch>.rest, which must already
        // exist; it is never made here.
        if (!options_.archive_to_patch.empty()) {
            const std::string patched = options_.tmp_operation_directory + "/" + options_.archive_to_patch + ".rest";
            if (!fs::exists(patched)) {
                TqLogStream(TqLogLvl::Error) << kSig << ": catalog 'archive to patch' doesn't exist: " << patched
                                             << std::endl;
                return 1;
            }
            restore_directory_ = patched;
            return 0;
        }

        // The name is the record id, except in an autonomous run without client-defined storages,
        // where it comes from the archive name.
        std::string name = options_.record_id;
        if (options_.autonomous && client_defined_storages.empty()) {
            // Example: archive /x/Web_FULL_db1_full_2.tqfd has stem Web_FULL_db1_full_2; the
            // lower-cased copy has _full_ at 3 and again at 12, so the 3 characters from 9, db1,
            // are cut from the original stem in its own case. With one marker the rest of the stem
            // is taken; with none, the whole stem.
            const std::string stem = fs::path(options_.archive_name).filename().stem().string();
            const std::string folded = tq_strings::to_lower(stem);
            const std::string marker = "_full_";
            const std::size_t first = folded.find(marker);
            if (first == std::string::npos) {
                name = stem;
            } else {
                const std::size_t begin = first + marker.size();
                const std::size_t second = folded.find(marker, begin);
                name = stem.substr(begin, second == std::string::npos ? std::string::npos : second - begin);
            }
        }

        // The restore directory is removed with everything in it afterwards:
        // its name must stay a name inside the operation directory.
        if (name.find('/') != std::string::npos || name == "." || name == "..") {
            TqLogStream(TqLogLvl::Error) << kSig << ": wrong name for a restore directory: " << name << std::endl;
            return 1;
        }
        // Example: /tmp/op and db1 give /tmp/op/db1.rest; a path that already exists is taken as
        // it is.
        const std::string named = options_.tmp_operation_directory + "/" + name + ".rest";
        std::string failed;
        // The path that could not be made comes back in failed, and errno is read for the message
        // along with it.
        if (!fs::exists(named) && !tq_file_modes::make_folders(named, made_mode::folder, failed)) {
            TqLogStream(TqLogLvl::Error) << kSig << ": filesystem error: "
                                         << tq_file_errors::filesystem_error_text("tq_file_modes::make_folders", failed,
                                                                                  errno)
                                         << std::endl;
            return 1;
        }
        // Set only on success, so after a failure unpack_directory goes on using the operation
        // directory.
        restore_directory_ = named;
        return 0;
    } catch (const fs::filesystem_error& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": filesystem error: " << e.what() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": exception: " << e.what() << std::endl;
        return 1;
    }
}

bool TqModuleUniversal::make_restore(const bool& replica)
{
    constexpr const char* kSig = "bool TqModuleUniversal::make_restore(const bool&)";
    try {
        std::string command = std::string(kTqfd) + " -a " + q(hash_algorithm);
        // hash_length 256 selects -2; any other value selects -5.
        command += hash_length == 256 ? " -2 " : " -5 ";
        command += " -b " + std::to_string(block_size);

        if (options_.autonomous) {
            // The archive name is split into a type and a name; only types 1 and 3 go on, and type
            // 3 ends the restore as done without running the archiver.
            if (!client_defined_storages.empty()) {
                ClientDefinedArchiveInfo info;
                const bool split = split_client_defined_archive_name(options_.archive_name, info);
                if (!split || (info.type != 1 && info.type != 3)) {
                    TqLogStream(TqLogLvl::Error) << kSig << ": unsupported client defined storage here: "
                                                 << options_.archive_name << std::endl;
                    return false;
                }
                if (info.type == 3) {
                    TqLogStream(TqLogLvl::Info) << "Module default storage. Skipping tqfd run." << std::endl;
                    return true;
                }
                // The stored name replaces options_.archive_name, so every later read of it,
                // including the -r option below, sees the renamed object.
                options_.archive_name = info.name;
                TqLogStream(TqLogLvl::Info) << "Rename restored object to: " << options_.archive_name << std::endl;
            }
            command += " -r " + q(options_.archive_name);
        } else {
            // These values go through q, while the meta path below goes through shielded, which
            // also refuses a line break.
            command += " -R " + q(options_.record_id);
            command += " -M " + q(options_.media_server) + " -T " + q(options_.task_id);
            command += " -s " + q(get_task_secret());
            command += " -m " + shielded(options_.meta_file_path);
        }

        // The restore target: the named restore folder, or the operation directory before one is
        // named.
        command += " -d " + shielded(unpack_directory());

        // When the crypto options can't be added the restore fails without starting anything.
        if (!add_tqfd_crypto_options(std::string(kSig) + ": ", command))
            return false;
        if (replica)
            command += " -E ";
        if (options_.parallelism != 1)
            command += " -p " + std::to_string(options_.parallelism);
        if (!options_.granular_list.empty())
            command += " -f " + q(options_.granular_list);
        if (options_.restore_numeric_owner)
            command += " --set-to-numeric";
        add_tqfd_options_to_command(command);
        // Joins the archiver's error output to the output that run_tqfd_command collects, so a
        // failure's log shows both.
        command += " 2>&1";

        std::string output;
        std::string progress;
        // tqfd_pid is the field the pause and continue handlers read as the archiver's pid; it is
        // handed to run_tqfd_command here.
        const bool ok = run_tqfd_command(command, output, tqfd_pid, progress);
        if (!ok) {
            TqLogStream(TqLogLvl::Error) << kSig << ": " << telvinor::shown_words(command) << std::endl;
            TqLogStream(TqLogLvl::Error) << "tqfd out: " << output << std::endl;
        } else if (!replica) {
            TqLogStream(TqLogLvl::Info) << "The archive '" << options_.record_id << "' has been unpacked successfully"
                                        << std::endl;
        }
        return ok;
    } catch (const fs::filesystem_error& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": filesystem error: " << e.what() << std::endl;
        return false;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": std exception: " << e.what() << std::endl;
        return false;
    }
}

// A replica is a restore with -E added and without the success message.
bool TqModuleUniversal::apply_replica()
{
    return make_restore(true);
}

void TqModuleUniversal::close_restore()
{
    constexpr const char* kSig = "virtual void TqModuleUniversal::close_restore()";
    remove_reference_snapshot_directory();
    try {
        // The restore folder goes only for a plain restore, on the last call, when removal after
        // restore is set and a restore folder was named.
        if (options_.operation == op_restore && last && remove_tmp_after_restore && !restore_directory().empty())
            remove_temporary_operation_directory();
    } catch (const fs::filesystem_error& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": boost::filesystem: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": exception: " << e.what() << std::endl;
    }
}

std::string TqModuleUniversal::restore_directory() const
{
    return restore_directory_;
}

// Example: /tmp/op before define_restore_directory succeeds, /tmp/op/db1.rest after.
std::string TqModuleUniversal::unpack_directory() const
{
    const std::string named = restore_directory();
    return named.empty() ? options_.tmp_operation_directory : named;
}

// Both callers check that a restore folder was named before calling, and catch what remove_all
// throws.
void TqModuleUniversal::remove_temporary_operation_directory()
{
    const std::string directory = restore_directory();
    TqLogStream(TqLogLvl::Info) << "Remove temporary operation directory: " << directory << std::endl;
    fs::remove_all(directory);
}

void TqModuleUniversal::remove_reference_snapshot_directory()
{
    constexpr const char* kSig = "void TqModuleUniversal::remove_reference_snapshot_directory()";
    try {
        // Empty means no unpack recorded a folder, so there is nothing to remove.
        if (reference_snapshot_directory.empty())
            return;
        const std::string directory = reference_snapshot_directory_path();
        // Only a folder is removed; a missing path, or a plain file under that name, is left
        // alone.
        if (fs::is_directory(directory)) {
            TqLogStream(TqLogLvl::Info) << "Remove obsolete snapshot directory: " << directory << std::endl;
            fs::remove_all(directory);
        }
    } catch (const fs::filesystem_error& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": boost::filesystem: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": exception: " << e.what() << std::endl;
    }
}

int TqModuleUniversal::check_file_to_restore_for_sparse(const std::string& file) const
{
    constexpr const char* kSig = "int TqModuleUniversal::check_file_to_restore_for_sparse(const string&) const";
    bool sparse = false;
    std::string error;
    // A check that can't be made is only a warning: the restore goes on as success.
    if (!tq_utils_common::is_sparse_file(file, sparse, error)) {
        TqLogStream(TqLogLvl::Warning) << kSig << ": unable to check sparse status of " << telvinor::as_quoted(file)
                                       << " file, error: " << error << std::endl;
        return exit_status::success;
    }
    if (!sparse)
        return exit_status::success;

    const fs::path directory(unpack_directory());
    boost::system::error_code ec;
    // The space of the restore target is looked up only for the message; an error leaves it
    // Unknown, and the sparse file fails the restore anyway.
    const fs::space_info space = fs::space(directory, ec);
    if (ec) {
        TqLogStream(TqLogLvl::Warning) << kSig << ": unable to get space info of " << telvinor::path_text(directory)
                                       << ", error: " << ec.to_string() << std::endl;
    }
    std::string free_space = "Unknown";
    if (!ec && space.capacity != 0) {
        // Example: 20 GiB free of 80 GiB gives 25.000000%, since std::to_string prints six
        // decimals; a zero capacity is kept out of the division.
        const float percent = static_cast<float>(space.free) / static_cast<float>(space.capacity) * 100.0f;
        free_space = std::to_string(percent) + "%";
    }
    TqLogStream(TqLogLvl::Error) << kSig << ": file " << telvinor::as_quoted(file)
                                 << " is a sparse file, i.e. it doesn't contain all the data required for restore."
                                 << " Probably it is not enough free space in a " << telvinor::path_text(directory)
                                 << " folder. Free space is: " << free_space << std::endl;
    return exit_status::restore_failed;
}
