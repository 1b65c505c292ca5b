/*
 * Makes dattobd snapshots with dbdctl, reading the driver's state from /proc/datto-info. check
 * confirms the module is loaded, refuses a device that already has a snapshot and stores a free
 * minor in the member minor; create needs that stored minor, so check must run first on the same
 * object. remove looks the device up again and destroys whatever minor the status file shows for
 * it. Each operation runs inside exceptions_reported, so a thrown exception ends it with false and
 * a log line.
 */
#include "os_snapshot/snapshot_dattobd.h"

#include <climits>
#include <exception>
#include <set>
#include <vector>

#include "foundation/tq_logger.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_utils_common.h"
#include "os_snapshot/os_snapshot_parse.h"
#include "os_snapshot/snapshot_common.h"

using tq_os_snapshot::exceptions_reported;
using tq_os_snapshot::run_reported;

namespace {

constexpr const char* kSigCreate =
    "virtual bool SnapshotDattobd::create(const string&, const string&, const string&, const string&, uintmax_t, "
    "std::__cxx11::string&)";
constexpr const char* kSigRemove = "virtual bool SnapshotDattobd::remove(const string&)";
constexpr const char* kSigExists =
    "bool SnapshotDattobd::is_dattobd_snapshot_exists(const string&, bool&, std::__cxx11::string&) const";
constexpr const char* kSigFreeMinor = "bool SnapshotDattobd::get_dattobd_free_minor(std::__cxx11::string&)";
constexpr const char* kCheckPrefix = "SnapshotDattobd::check";

constexpr const char* kReadStatusCommand = "cat /proc/datto-info";

// Runs the reading of dattobd's status file; false after the messages.
bool read_datto_info(const char* signature, bool& has_devices, std::vector<tq_os_snapshot::datto_device>& devices)
{
    std::string output;
    // Both a failed command and unreadable JSON are logged under the caller's signature.
    if (!run_reported(signature, kReadStatusCommand, output))
        return false;
    std::string error;
    if (!tq_os_snapshot::parse_datto_info(output, has_devices, devices, error)) {
        TqLogStream(TqLogLvl::Error) << signature << ": " << error << std::endl;
        return false;
    }
    return true;
}

} // namespace

bool SnapshotDattobd::is_dattobd_ready() const
{
    try {
        std::string output;
        // grep exits 0 only when some lsmod line starts with dattobd; any exception counts as not
        // ready, without a log line.
        return tq_utils_common::execute_command("/sbin/lsmod | grep ^dattobd", output) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

bool SnapshotDattobd::is_dattobd_snapshot_exists(const std::string& device, bool& exists, std::string& minor) const
{
    // exists is cleared before the lookup so a failed read never reports an old match; minor is
    // written only on a match.
    exists = false;
    return exceptions_reported(kSigExists, [&] {
        bool has_devices = false;
        std::vector<tq_os_snapshot::datto_device> devices;
        if (!read_datto_info(kSigExists, has_devices, devices))
            return false;
        for (const auto& entry : devices) {
            if (entry.block_device == device) {
                minor = entry.minor;
                exists = true;
                return true;
            }
        }
        return true;
    });
}

bool SnapshotDattobd::get_dattobd_free_minor(std::string& minor)
{
    return exceptions_reported(kSigFreeMinor, [&] {
        bool has_devices = false;
        std::vector<tq_os_snapshot::datto_device> devices;
        if (!read_datto_info(kSigFreeMinor, has_devices, devices))
            return false;
        // A status file without "devices" yields no minor, with no message of its own.
        if (!has_devices)
            return false;
        std::set<int> used;
        for (const auto& entry : devices) {
            if (!entry.has_minor)
                continue;
            int value = 0;
            // A minor we cannot read would make us pick one that is in use.
            if (!tq_os_snapshot::parse_int(entry.minor, value)) {
                TqLogStream(TqLogLvl::Error) << kSigFreeMinor << ": can't convert " << entry.minor << " to int"
                                             << std::endl;
                return false;
            }
            used.insert(value);
        }
        // The new minor is one above the largest in use, so gaps are not reused: minors 0 and 2
        // give "3", no minors give "0".
        if (used.empty()) {
            minor = "0";
        } else if (*used.rbegin() == INT_MAX || *used.rbegin() < 0) {
            TqLogStream(TqLogLvl::Error) << kSigFreeMinor << ": no free minor after " << *used.rbegin() << std::endl;
            return false;
        } else {
            minor = std::to_string(*used.rbegin() + 1);
        }
        return true;
    });
}

bool SnapshotDattobd::check(const std::string& device)
{
    return exceptions_reported(kCheckPrefix, [&] {
        if (!is_dattobd_ready()) {
            TqLogStream(TqLogLvl::Warning) << "Dattobd is not ready or not installed" << std::endl;
            return false;
        }
        bool exists = false;
        // This writes into the member minor, so on a match the warnings below show the existing
        // snapshot's minor.
        if (!is_dattobd_snapshot_exists(device, exists, minor)) {
            TqLogStream(TqLogLvl::Error) << kCheckPrefix
                                         << ": can't check weather dattobd snapshot exists for the device: " << device
                                         << std::endl;
            return false;
        }
        if (exists) {
            TqLogStream(TqLogLvl::Warning) << "Can't create dattobd snapshot of the device " << device
                                           << ". The snapshot exists: /dev/datto" << minor << std::endl;
            TqLogStream(TqLogLvl::Warning)
                << "You can remove it by hand if you are sure it is obsoleted. Command to destroy the snapshot: "
                << "dbdctl destroy " << minor << std::endl;
            return false;
        }
        // Overwrites minor with the free one that create will use.
        if (get_dattobd_free_minor(minor)) {
            TqLogStream(TqLogLvl::Info) << "Free dattobd minor to create a snapshot: " << minor << std::endl;
            return true;
        }
        TqLogStream(TqLogLvl::Error) << "Can't get free minor of dattobd to create snapshot" << std::endl;
        return false;
    });
}

bool SnapshotDattobd::create(const std::string& device, const std::string&, const std::string& mountpoint,
                             const std::string& task_id, uintmax_t size, std::string& snapshot_device)
{
    return exceptions_reported(kSigCreate, [&] {
        // The task id names the copy-on-write file.
        if (!tq_os_snapshot::task_id_usable(kSigCreate, task_id))
            return false;
        // The minor comes from check; without it dbdctl would be called with
        // a missing argument.
        int minor_number = 0;
        // Only a minor that reads whole as a base-10 int reaches the command, where it is appended
        // as is.
        if (!tq_os_snapshot::parse_int(minor, minor_number)) {
            TqLogStream(TqLogLvl::Error) << kSigCreate << ": free dattobd minor is not defined" << std::endl;
            return false;
        }
        // Integer division, so a size under 1_MB asks dbdctl for 0.
        const uintmax_t size_mib = size / 1_MB;
        const std::string command = "dbdctl setup-snapshot -f " + std::to_string(size_mib) + " " +
                                    telvinor::quote_operand_for_shell(device) + " " +
                                    telvinor::quote_operand_for_shell(mountpoint + "/.telvinor_dattobd_" + task_id) +
                                    " " + minor;
        std::string output;
        if (!run_reported(kSigCreate, command, output))
            return false;
        snapshot_device = "/dev/datto" + minor;
        TqLogStream(TqLogLvl::Info) << "Dattobd snapshot was created: " << snapshot_device << std::endl;
        return true;
    });
}

bool SnapshotDattobd::remove(const std::string& device)
{
    return exceptions_reported(kSigRemove, [&] {
        bool exists = false;
        std::string found_minor;
        // A failed lookup, already logged, or no snapshot for the device counts as nothing to
        // remove.
        if (!is_dattobd_snapshot_exists(device, exists, found_minor) || !exists)
            return true;
        const std::string command = "dbdctl destroy " + telvinor::quote_operand_for_shell(found_minor);
        std::string output;
        if (!run_reported(kSigRemove, command, output))
            return false;
        TqLogStream(TqLogLvl::Info) << "Dattobd snapshot was destroyed: /dev/datto" << found_minor << std::endl;
        return true;
    });
}
