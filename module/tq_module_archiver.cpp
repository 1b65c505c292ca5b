// Archiver runner and backup command lines.

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>

#include "foundation/tq_file_modes.h"
#include "foundation/tq_logger.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_strings.h"
#include "foundation/tq_utils_common.h"
#include "module/tq_modules_common.h"

namespace fs = boost::filesystem;

namespace {

constexpr const char* kTqfd = "/opt/telvinor/bin/tqfd";
// The archiver's -x value when no local restrictions apply; make_backup_cmd_common replaces this
// whole option with one quoted word that also carries the restriction lines.
constexpr const char* kKeysOption = " -x /opt/telvinor/keys/master-key,/opt/telvinor/keys/secret-key.pem";
// Appended straight after a -g signature file name, both by a local backup and by
// append_some_special, so it starts with a space.
constexpr const char* kSigning = " --passin /opt/telvinor/keys/master-key --sign /opt/telvinor/keys/secret-key.pem";

using telvinor::q;

// Lower-case hex digits with no prefix, for log lines that write their own "0x": 11 gives "b" and
// 256 gives "100".
std::string hex(unsigned value)
{
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

// Only a length of exactly 256 selects " -2 "; every other value, 0 included, selects " -5 ". The
// spaces on both sides let it sit between the quoted algorithm and " -b".
std::string hash_flag(std::uint32_t hash_length) { return hash_length == 256 ? " -2 " : " -5 "; }

// Where the archiver's output lines go.
struct TqfdOutput {
    // References into the caller's variables, so each classified line lands in run_tqfd_command's
    // out-parameters as soon as it is read; the struct must not outlive them.
    pid_t& pid;
    std::string& progress;
    std::string& output;
    // The first pid line that is not a number.
    std::string conversion_error;
};

// The pid and progress lines are echoed to stdout (the pid and the last
// progress kept), every other line is added to the output.
void take_tqfd_line(const std::string& line, TqfdOutput& to)
{
    // Prefixes are matched exactly, case and trailing space included, and each substr offset below
    // is its prefix's length: 10 for "TQFD PID: ", then 8, 10 and 13 for the three progress
    // prefixes.
    if (tq_strings::starts_with(line, "TQFD PID: ")) {
        try {
            // std::stoi skips leading blanks and stops at the first non-digit, so "TQFD PID: 4711
            // x" gives 4711; it throws when no digits start the text or the value does not fit an
            // int.
            to.pid = static_cast<pid_t>(std::stoi(line.substr(10)));
        } catch (const std::exception& e) {
            // Keep reading: the archiver is waited for in any case.
            if (to.conversion_error.empty())
                to.conversion_error = e.what();
        }
        std::cout << line << std::endl;
    } else if (tq_strings::starts_with(line, "Packed: ")) {
        // Each progress line overwrites the previous one, so after the run `progress` holds only
        // the newest line of any of the three kinds, without its prefix.
        to.progress = line.substr(8);
        std::cout << line << std::endl;
    } else if (tq_strings::starts_with(line, "Unpacked: ")) {
        to.progress = line.substr(10);
        std::cout << line << std::endl;
    } else if (tq_strings::starts_with(line, "Transferred: ")) {
        to.progress = line.substr(13);
        std::cout << line << std::endl;
    } else {
        // Classified lines never reach `output`, which is what the callers log when the archiver
        // fails.
        to.output += line;
        to.output += '\n';
    }
}

// Logs how the archiver ended; true when it exited with 0, or with 100
// (the defect flag, which sets `defect`).
bool tqfd_ended_well(int status, bool& defect)
{
    // -1 is the status left when no status was obtained; it and every status the W* macros don't
    // place are logged alike and count as failure.
    if (status == -1) {
        TqLogStream(TqLogLvl::Warning) << "tqfd process unknown exit." << std::endl;
    } else if (WIFSIGNALED(status)) {
        TqLogStream(TqLogLvl::Warning) << "tqfd process terminates with 0x" << hex(WTERMSIG(status)) << " signal."
                                       << std::endl;
        // Logged as a second warning after the signal line, not in place of it.
        if (WCOREDUMP(status))
            TqLogStream(TqLogLvl::Warning) << "core dump occured." << std::endl;
    } else if (WIFSTOPPED(status)) {
        TqLogStream(TqLogLvl::Warning) << "tqfd process stops with 0x" << hex(WSTOPSIG(status)) << " signal."
                                       << std::endl;
    } else if (WIFEXITED(status)) {
        // Exit codes 0 and 100 count as success; 1 gets its own warning, and any other non-zero
        // code returns false with only the debug line above.
        const int code = WEXITSTATUS(status);
        TqLogStream(TqLogLvl::Debug) << "tqfd process exits with 0x" << hex(static_cast<unsigned>(code))
                                     << " status." << std::endl;
        if (code == 0)
            return true;
        if (code == 1) {
            TqLogStream(TqLogLvl::Warning) << "tqfd finished with an error flag" << std::endl;
        } else if (code == 100) {
            defect = true;
            TqLogStream(TqLogLvl::Warning) << "tqfd finished with a defect flag" << std::endl;
            return true;
        }
    } else {
        TqLogStream(TqLogLvl::Warning) << "tqfd process unknown exit." << std::endl;
    }
    // Signals, stops, unknown statuses and failing exit codes all end here.
    return false;
}

} // namespace

void TqModuleUniversal::init_tqfd_flags()
{
    // This order is the order add_tqfd_options_to_command writes the -e pairs in, and only these
    // names are ever passed on, whatever else tqfd_flags holds.
    tqfd_flag_names = {"worker_parallelism", "network_parallelism", "enable_multithreading", "enable_flexible_dedup"};
}

bool TqModuleUniversal::run_tqfd_command(const std::string& command, std::string& output, pid_t& pid,
                                         std::string& progress)
{
    constexpr const char* kSig =
        "bool TqModuleUniversal::run_tqfd_command(const string&, std::__cxx11::string&, pid_t&, std::__cxx11::string&)";

    // Its values (a record's folder among them) are shown cut, its own words whole.
    TqLogStream(TqLogLvl::Info) << kSig << ":tqfd command: " << telvinor::shown_words(command) << std::endl;

    // conversion_error starts empty, so the first bad pid line is the one reported.
    TqfdOutput lines{pid, progress, output, {}};
    std::string line;
    bool started = false;
    int status = -1;
    try {
        // A chunk may end in the middle of a line, so `line` carries the partial text over to the
        // next callback.
        status = tq_utils_common::run_command_streaming(
            command,
            [&](const char* data, std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) {
                    const char c = data[i];
                    // Either character ends a line, so "a\r\n" yields "a" and then an empty line;
                    // the empty line goes to `output` as a bare newline.
                    if (c == '\n' || c == '\r') {
                        take_tqfd_line(line, lines);
                        line.clear();
                    } else {
                        line += c;
                    }
                }
            },
            [&](pid_t) { started = true; });
    } catch (const std::exception& e) {
        // After the exception no archiver is known to be running, so no signal may be aimed at a
        // pid it may have reported.
        pid = 0;
        TqLogStream(TqLogLvl::Error) << kSig << ": " << e.what() << std::endl;
        return false;
    }
    // A last line that no line end closed is not classified.

    if (!started) {
        TqLogStream(TqLogLvl::Error) << kSig << ": couldn't start OS command: " << telvinor::shown_words(command)
                                     << std::endl;
        return false;
    }

    TqLogStream(TqLogLvl::Debug) << "tqfd process status 0x" << hex(static_cast<unsigned>(status)) << "."
                                 << std::endl;
    // The archiver is gone whatever its status: no signal may reach a
    // process that reuses its pid.
    pid = 0;

    bool defect = false;
    // The defect flag is recorded even when a pid line failed to parse, although that failure then
    // makes the call return false.
    const bool result = tqfd_ended_well(status, defect);
    if (defect)
        completeness_not_guaranteed = true;

    // A bad pid line fails the run even when the archiver exited with 0 or 100.
    if (!lines.conversion_error.empty()) {
        TqLogStream(TqLogLvl::Error) << kSig << ": " << lines.conversion_error << std::endl;
        return false;
    }
    return result;
}

bool TqModuleUniversal::make_backup()
{
    // An empty remote host chooses the local road.
    return options_.remote_host.empty() ? make_backup_locally() : make_backup_remotely();
}

bool TqModuleUniversal::make_backup_cmd_common(std::string& command)
{
    constexpr const char* kSig = "bool TqModuleUniversal::make_backup_cmd_common(std::__cxx11::string&)";

    // The command starts from the root directory; the hash algorithm is quoted, while the hash
    // flag and block size are inserted as produced.
    const std::string head = std::string("cd / && ") + kTqfd + " -a " + q(hash_algorithm) + hash_flag(hash_length) +
                             " -b " + std::to_string(block_size);
    boost::system::error_code ec;
    // The error_code overloads report failure as false instead of throwing, so an unreadable list
    // path is reported as missing.
    if (!options_.resource_list_file.empty()) {
        const std::string& list = options_.resource_list_file;
        if (!fs::exists(list, ec)) {
            TqLogStream(TqLogLvl::Error) << kSig << ": resource list file doesn't exist: " << list << std::endl;
            return false;
        }
        if (!fs::is_regular_file(list, ec)) {
            TqLogStream(TqLogLvl::Error) << kSig << ": resource list file is not a regular file: " << list
                                         << std::endl;
            return false;
        }
        command = head + " -c " + q(list);
    } else if (!options_.resource.empty() && fs::is_directory(options_.resource, ec)) {
        // For an existing directory the archiver is given "." instead of the resource path; if
        // is_directory fails or the resource is empty, the else branch passes the quoted resource
        // as it is, even an empty one.
        command = head + " -c . ";
    } else {
        command = head + " -c " + q(options_.resource);
    }

    // A parallelism of 1 adds nothing.
    if (options_.parallelism != 1)
        command += " -p " + std::to_string(options_.parallelism);

    add_tqfd_options_to_command(command);

    // Without local restrictions the fixed option is used as it is.
    std::string keys = kKeysOption;
    if (options_.local_restrictions) {
        // Every line counts, an empty one included: the archiver gets them
        // all, joined with commas.
        std::string joined;
        // Example: restriction lines "a", "" and "b" join to "a,,b", which follows the key files'
        // trailing comma.
        bool first = true;
        for (const auto& restriction : read_local_restrictions()) {
            if (!first)
                joined += ",";
            joined += restriction;
            first = false;
        }
        // The key files and the restriction lines form one word.
        keys = " -x " + q(std::string("/opt/telvinor/keys/master-key,/opt/telvinor/keys/secret-key.pem,") + joined);
    }
    command += keys;

    if (numeric_owner)
        command += " --numeric-owner";

    // A full backup needs no reference snapshot; any value outside the three types fails the whole
    // command.
    switch (options_.backup_type) {
    case backup_full:
        break;
    case backup_incremental:
    case backup_differential:
        // An incremental backup may go without a reference when incremental_without_reference is
        // set; a differential one always needs meta_file_path.
        if (options_.backup_type == backup_incremental && incremental_without_reference)
            break;
        if (options_.meta_file_path.empty()) {
            TqLogStream(TqLogLvl::Error) << kSig << ": you must define reference snapshot name (-s option)"
                                         << std::endl;
            return false;
        }
        command += " -S " + q(options_.meta_file_path);
        break;
    default:
        TqLogStream(TqLogLvl::Error) << kSig << ": wrong backup type: " << options_.backup_type << std::endl;
        return false;
    }

    // 0 leaves compression out; any other value goes through compress_mode_str, whose text is
    // quoted.
    if (options_.compress != 0)
        command += " -z " + q(compress_mode_str(static_cast<unsigned>(options_.compress)));
    // A threshold of 0 adds nothing.
    if (options_.memory_threshold != 0)
        command += " --memory-threshold " + std::to_string(options_.memory_threshold);
    return true;
}

void TqModuleUniversal::add_tqfd_options_to_command(std::string& command) const
{
    // Example: with worker_parallelism "4" and enable_flexible_dedup "true" in tqfd_flags, flags
    // becomes "worker_parallelism:4,enable_flexible_dedup:true," and the trailing comma is dropped
    // below.
    std::string flags;
    for (const auto& name : tqfd_flag_names) {
        const auto it = tqfd_flags.find(name);
        if (it != tqfd_flags.end())
            flags += name + ":" + it->second + ",";
    }
    // With no known flag set there is no -e option at all, and pop_back is never reached on an
    // empty string.
    if (flags.empty())
        return;
    flags.pop_back();
    command += " -e " + q(flags);
}

bool TqModuleUniversal::add_tqfd_crypto_options(const std::string& log_prefix, std::string& command) const
{
    // "nocrypt" succeeds without adding options or looking at the key file; every other value, an
    // empty one included, needs an existing key file.
    if (options_.crypto == "nocrypt")
        return true;
    boost::system::error_code ec;
    if (options_.key_file.empty()) {
        TqLogStream(TqLogLvl::Error) << log_prefix << "you must define key file" << std::endl;
        return false;
    }
    if (!fs::exists(options_.key_file, ec)) {
        TqLogStream(TqLogLvl::Error) << log_prefix << "there is no key file: " << options_.key_file << std::endl;
        return false;
    }
    // The mode and the key file path are quoted as separate words.
    command += " -C " + q(options_.crypto) + " -k " + q(options_.key_file);
    return true;
}

std::string TqModuleUniversal::compress_mode_str(unsigned mode) const
{
    // Modes 1 to 4 map to the archiver's names; any other number returns an error text instead of
    // a mode name.
    switch (mode) {
    case 1:
        return "None";
    case 2:
        return "fast";
    case 3:
        return "optimal";
    case 4:
        return "best";
    default:
        return "Wrong or deprecated compression type: " + std::to_string(mode);
    }
}

std::string TqModuleUniversal::get_task_secret() const
{
    // An empty task id is only logged; the path is still built, with nothing after the prefix.
    if (options_.task_id.empty())
        TqLogStream(TqLogLvl::Error) << "Task ID is empty" << std::endl;
    return "/opt/telvinor/var/tasks//task_secret_" + options_.task_id;
}

bool TqModuleUniversal::make_backup_locally()
{
    constexpr const char* kSig = "bool TqModuleUniversal::make_backup_locally()";
    try {
        std::string command;
        if (!make_backup_cmd_common(command))
            return false;

        // An autonomous backup names a local archive file; otherwise the archive goes to the media
        // server under the task's id and secret. Both roads write the snapshot file through -m.
        if (options_.autonomous) {
            command += " -n " + q(archive_filename());
            command += " -m " + q(meta_filename());
        } else {
            command += " -M " + q(options_.media_server) + " -N " + q(options_.archive_name) + " -T " +
                       q(options_.task_id);
            command += " -s " + q(get_task_secret());
            command += " -m " + q(meta_filename());
        }

        // The signature file is requested only with dgst, and the signing options always follow
        // it.
        if (options_.dgst)
            command += " -g " + q(archive_sign_filename()) + kSigning;

        boost::system::error_code ec;
        // The restriction list is also passed as its own file, but only when it exists; its lines
        // are already joined into -x.
        if (options_.local_restrictions && !options_.restriction_list_path.empty() &&
            fs::exists(options_.restriction_list_path, ec))
            command += " -X " + q(options_.restriction_list_path);

        if (!add_tqfd_crypto_options("", command))
            return false;

        // Sends the archiver's stderr into the same stream, so its error lines land in `output`
        // too.
        command += " 2>&1";

        std::string output;
        std::string progress;
        ::umask(022);
        // The archiver runs under umask 022; afterwards the mask is set to 077, not to whatever
        // value it had before.
        bool ok = run_tqfd_command(command, output, tqfd_pid, progress);
        ::umask(077);
        // settle_archiver_file_modes is called first, so modes are settled even when the archiver
        // failed; a failure to settle them also fails the backup.
        ok = settle_archiver_file_modes(kSig) && ok;
        if (!ok) {
            TqLogStream(TqLogLvl::Error) << kSig << ": " << telvinor::shown_words(command) << std::endl;
            TqLogStream(TqLogLvl::Error) << "tqfd out: " << output << std::endl;
        }
        return ok;
    } catch (const fs::filesystem_error& e) {
        // filesystem_error is caught before std::exception, which it derives from, so it keeps its
        // own message.
        TqLogStream(TqLogLvl::Error) << kSig << ": filesystem error: " << e.what() << std::endl;
        return false;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": exception: " << e.what() << std::endl;
        return false;
    }
}

// The archiver's files in the operation directory get the mode of the
// framework's own, whatever mode it gave them.
bool TqModuleUniversal::settle_archiver_file_modes(const char* sig)
{
    // The snapshot file always, the signature file only with dgst; the archive itself is not
    // touched here.
    std::vector<std::string> files{meta_filename()};
    if (options_.dgst)
        files.push_back(archive_sign_filename());
    bool ok = true;
    for (const auto& file : files) {
        // A file the archiver did not write (errno ENOENT after the failed call) is skipped
        // without failing.
        if (!tq_file_modes::set_file_mode(file, made_mode::file) && errno != ENOENT) {
            TqLogStream(TqLogLvl::Error) << sig << ": can't set the mode of " << file << ": " << std::strerror(errno)
                                         << std::endl;
            ok = false;
        }
    }
    return ok;
}

bool TqModuleUniversal::add_to_tqfd_list_file(const std::string& path,
                                              const std::map<std::string, std::string>& entries, bool append)
{
    constexpr const char* kSig =
        "bool TqModuleUniversal::add_to_tqfd_list_file(const string&, const std::map<std::__cxx11::basic_string<char>, "
        "std::__cxx11::basic_string<char> >&, bool)";

    // A line break inside an entry would split it into lines the archiver
    // reads as something else.
    for (const auto& entry : entries) {
        // Every entry is checked before the file is opened, so a bad entry leaves the file
        // untouched.
        if (entry.first.find_first_of("\r\n") != std::string::npos ||
            entry.second.find_first_of("\r\n") != std::string::npos) {
            TqLogStream(TqLogLvl::Error) << kSig << ": line break in a tqfd list entry: "
                                         << telvinor::as_quoted(entry.first) << " : "
                                         << telvinor::as_quoted(entry.second) << std::endl;
            return false;
        }
    }

    tq_utils_common::unique_fd out;
    // append chooses between adding to the file and starting it anew; only a new file gets the
    // header line.
    if (!tq_file_modes::open_for_writing(path, made_mode::file, append, out)) {
        TqLogStream(TqLogLvl::Error) << kSig << ": can't create tqfd list file" << std::endl;
        return false;
    }
    std::string text;
    if (!append) {
        TqLogStream(TqLogLvl::Info) << "Adding record to tqfd file list: " << "TQFD file list:" << std::endl;
        text += "TQFD file list:\n";
    }
    for (const auto& entry : entries) {
        // Its names come from gpadmin's tools too (segment hosts and folders).
        TqLogStream(TqLogLvl::Info) << "Adding record to tqfd file list: "
                                    << telvinor::shown_text(entry.first + " : " + entry.second) << std::endl;
        // Each entry becomes an indented "name : value" line, such as "   host1 : /data".
        text += "   " + entry.first + " : " + entry.second + "\n";
    }
    // The whole text goes out in one call once built; the result of close counts as part of the
    // write.
    const bool written = tq_utils_common::write_all(out.get(), text.data(), text.size());
    // A short list (full disk) would give an archive without the data.
    if (!written || ::close(out.release()) != 0) {
        TqLogStream(TqLogLvl::Error) << kSig << ": can't write tqfd list file " << path << std::endl;
        return false;
    }
    return true;
}

bool TqModuleUniversal::append_some_special()
{
    constexpr const char* kSig = "bool TqModuleUniversal::append_some_special()";
    // Nothing special to add is success; entries without a list file name fail the step.
    if (special_list_entries.empty())
        return true;
    if (options_.resource_list_file.empty()) {
        TqLogStream(TqLogLvl::Debug) << kSig << ": options_.resource_list_file is empty" << std::endl;
        return false;
    }
    // append is false, so the list file is rewritten with the header and only the special entries.
    if (!add_to_tqfd_list_file(options_.resource_list_file, special_list_entries, false))
        return false;

    try {
        // The archiver runs from the archive's directory, which is single-quoted with its own
        // quotes escaped.
        const std::string dir = fs::path(archive_filename()).parent_path().string();
        std::string command = "cd '" + telvinor::escape_in_single_quotes(dir) + "' && " + kTqfd + " -a " +
                              q(hash_algorithm) + hash_flag(hash_length) + " -b " + std::to_string(block_size);
        // -u updates the local archive file and -U names the archive on the media server; both add
        // the list file's entries.
        if (options_.autonomous) {
            command += " -u " + q(archive_filename()) + " --add " + q(options_.resource_list_file);
        } else {
            command += " -U " + q(options_.archive_name) + " --add " + q(options_.resource_list_file) + " -M " +
                       q(options_.media_server) + " -T " + q(options_.task_id) + " -s " + q(get_task_secret()) +
                       " -m " + q(meta_filename());
        }
        if (options_.dgst)
            command += " -g " + q(archive_sign_filename()) + kSigning;
        if (options_.parallelism != 1)
            command += " -p " + std::to_string(options_.parallelism);
        if (!add_tqfd_crypto_options("", command))
            return false;
        if (options_.compress != 0)
            command += " -z " + q(compress_mode_str(static_cast<unsigned>(options_.compress)));
        if (options_.memory_threshold != 0)
            command += " --memory-threshold " + std::to_string(options_.memory_threshold);

        // This command is logged whole, unlike the backup command, whose values run_tqfd_command
        // shows cut.
        TqLogStream(TqLogLvl::Info) << kSig << ": " << "Execute command:" << command << std::endl;
        std::string output;
        // Any non-zero exit fails the step, 100 included; the archiver's output is not classified
        // here.
        if (tq_utils_common::execute_command(command, output) != 0) {
            TqLogStream(TqLogLvl::Error) << "base_backup command: " << command << std::endl;
            TqLogStream(TqLogLvl::Error) << "base_backup command result: " << output << std::endl;
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": " << e.what() << std::endl;
        return false;
    }
}

void shield_string_for_command(std::string& value)
{
    static const std::string kSpecial = " \\'\"^*?[]{}><|;&$!()`~#:@.%";
    std::string shielded;
    // At most every character doubles, so one reservation covers the result.
    shielded.reserve(value.size() * 2);
    for (const char c : value) {
        if (kSpecial.find(c) != std::string::npos)
            shielded += '\\';
        shielded += c;
    }
    // The input is replaced only once it is fully escaped.
    value.swap(shielded);
}
