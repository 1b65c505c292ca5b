// OS block-device snapshots: finding the device under a resource, sizing,
// creating, mounting, unmounting and removing its snapshot, with the user's
// scripts around them.

#include <exception>
#include <fstream>

#include <boost/filesystem.hpp>

#include "foundation/tq_logger.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_strings.h"
#include "foundation/tq_utils_common.h"
#include "module/tq_modules_common.h"
#include "os_snapshot/os_snapshot.h"
#include "os_snapshot/os_snapshot_parse.h"

namespace fs = boost::filesystem;

namespace {

// Each kSig constant heads the error log lines of the method it names, so a message shows where it
// came from. The helpers below are handed one of these constants to do the same.
constexpr const char* kSigGetMountpoint = "std::__cxx11::string TqModuleUniversal::get_mountpoint(const string&) const";
constexpr const char* kSigGetBlockDevice =
    "std::__cxx11::string TqModuleUniversal::get_block_device(const string&, bool) const";
constexpr const char* kSigGetBlockDeviceInfo =
    "bool TqModuleUniversal::get_block_device_info(const string&, TqModuleUniversal::block_device_info&) const";
constexpr const char* kSigCreate =
    "bool TqModuleUniversal::create_OS_snapshot(std::__cxx11::string&, bool, std::__cxx11::string&, "
    "std::__cxx11::string&)";
constexpr const char* kSigMount =
    "bool TqModuleUniversal::mount_OS_snapshot(const string&, std::__cxx11::string&, const string&) const";
constexpr const char* kSigUmount = "bool TqModuleUniversal::umount_OS_snapshot() const";
constexpr const char* kSigCreateMultiple =
    "bool TqModuleUniversal::create_OS_snapshot_multiple(const string&, std::__cxx11::string&, bool, "
    "std::__cxx11::string&, std::__cxx11::string&)";
constexpr const char* kSigMountMultiple =
    "bool TqModuleUniversal::mount_OS_snapshot_multiple(const string&, std::__cxx11::string&, const string&) const";
constexpr const char* kSigUmountMultiple = "bool TqModuleUniversal::umount_OS_snapshot_multiple(const string&) const";
constexpr const char* kSigRemove = "bool TqModuleUniversal::remove_OS_snapshot()";
constexpr const char* kSigRemoveAll = "bool TqModuleUniversal::remove_all_OS_snapshots()";

// The file is opened again on every lookup, by is_mount_point and get_block_device, so each answer
// reflects mounts made or removed since the previous call.
constexpr const char* kProcMounts = "/proc/mounts";

// True while something is mounted on dir (false also when the list cannot
// be read: the caller then keeps the folder).
bool is_mount_point(const std::string& dir, bool& known)
{
    // known tells the caller whether a false result is an answer or a list that could not be read.
    // umount_and_remove treats a list it cannot read as a live mount.
    std::ifstream mounts(kProcMounts);
    known = mounts.is_open();
    if (!known)
        return false;
    std::string device;
    // dir is escaped the same way get_block_device escapes its mount point, so both look it up by
    // the same spelling. device receives the match and is discarded here.
    return tq_os_snapshot::find_mounted_device(mounts, tq_os_snapshot::escape_mount_point(dir), device);
}

void log_wrong_task_id(const char* signature, const std::string& task_id)
{
    TqLogStream(TqLogLvl::Error) << signature << ": wrong task id for a snapshot name: '" << task_id << "'"
                                 << std::endl;
}

// The device a snapshot of the resource is made of, and its size.
struct SnapshotTarget {
    // Where the resource is mounted. When the caller supplies a device, the caller's mountpoint is
    // copied here unchanged, even an empty one.
    std::string mountpoint;
    // The device as realpath resolved it when it was looked up, or else the caller's device
    // exactly as given.
    std::string device;
    TqModuleUniversal::block_device_info info;
    // Bytes wanted for the snapshot, from calculate_OS_snapshot_size. A value of zero makes
    // find_snapshot_target fail.
    uintmax_t size = 0;
};

// Finds and sizes the device for both forms of snapshot creation (device and
// mountpoint given by the caller are taken as they are); false, with the
// reason logged, when no snapshot can be made of it.
[[nodiscard]] bool find_snapshot_target(const TqModuleUniversal& module, const char* signature, const std::string& resource,
                          const std::string& device, const std::string& mountpoint, SnapshotTarget& target)
{
    // The task id names the snapshot and its mount folder.
    if (!tq_os_snapshot::is_valid_task_id(module.options().task_id)) {
        log_wrong_task_id(signature, module.options().task_id);
        return false;
    }
    // An empty device means the caller supplied nothing: the mountpoint is found from the
    // resource, and the device from that mountpoint. A non-empty device makes both values come
    // from the caller.
    target.mountpoint = device.empty() ? module.get_mountpoint(resource) : mountpoint;
    target.device = device.empty() ? module.get_block_device(target.mountpoint, true) : device;
    const std::string& mp = target.mountpoint;
    const std::string& dev = target.device;
    TqLogStream(TqLogLvl::Info) << "Resource mountpoint: " << mp << std::endl;
    TqLogStream(TqLogLvl::Info) << "Resource is located at the block device: " << dev << std::endl;

    auto& info = target.info;
    // type, name and size are filled here. They later pick the snapshot kind, name the snapshot
    // and size it in create.
    if (!module.get_block_device_info(dev, info)) {
        TqLogStream(TqLogLvl::Error) << "Can't get block device info: " << dev << std::endl;
        return false;
    }
    // The snapshot size is derived from the device size in bytes together with the module's
    // snapshot_size setting, through snapshot_size_for.
    target.size = module.calculate_OS_snapshot_size(info.size);
    TqLogStream(TqLogLvl::Info) << "Block device " << dev << ", name: " << info.name << ", size: " << info.size
                                << " bytes" << std::endl;
    TqLogStream(TqLogLvl::Info) << "Expected OS snapshot size: " << target.size << " bytes" << std::endl;
    TqLogStream(TqLogLvl::Info) << "Try to use snapshot to make a backup: " << module.get_OS_snapshot_type()
                                << std::endl;
    // This check comes after the logging, so the log still shows the device and the sizes that led
    // to zero.
    if (target.size == 0) {
        TqLogStream(TqLogLvl::Error) << signature << ": unable to create a snapshot with a size of zero" << std::endl;
        return false;
    }
    return true;
}

// The user's scripts around snapshot creation; true when there is none.
[[nodiscard]] bool run_before_snapshot_script(TqModuleUniversal& module)
{
    // An empty script name means no script is configured. Creation then goes on as if the script
    // had succeeded.
    if (module.script_before_snapshot().empty())
        return true;
    TqLogStream(TqLogLvl::Info) << "Run script '" << module.script_before_snapshot() << "' before snapshot creation"
                                << std::endl;
    // A false result stops creation before the snapshot exists, so there is nothing to take down.
    return module.run_script(module.script_before_snapshot(), "before");
}

// This runs after the snapshot is made and, when asked, mounted. If it fails, creation fails even
// though the snapshot already exists.
[[nodiscard]] bool run_after_snapshot_script(TqModuleUniversal& module)
{
    if (module.script_after_snapshot().empty())
        return true;
    TqLogStream(TqLogLvl::Info) << "Run script '" << module.script_after_snapshot() << "' after snapshot creation"
                                << std::endl;
    return module.run_script(module.script_after_snapshot(), "after");
}

// Called only when create itself fails. It does not run when the before script, the mount or the
// after script fails.
void run_error_snapshot_script(TqModuleUniversal& module)
{
    if (module.script_error_snapshot().empty())
        return;
    TqLogStream(TqLogLvl::Info) << "Run script '" << module.script_error_snapshot()
                                << "' after snapshot creation failed" << std::endl;
    // Result not looked at: the creation has failed already.
    static_cast<void>(module.run_script(module.script_error_snapshot(), "error"));
}

// A snapshot is mounted read-only without replaying the file system's journal.
std::string snapshot_mount_options(const std::string& fstype)
{
    // xfs refuses to mount a second file system whose UUID matches the origin's while that one is
    // mounted, and nouuid lets the snapshot mount beside it. norecovery together with ro keeps the
    // mount from replaying the journal into the snapshot.
    return fstype == "xfs" ? "-o ro,norecovery,nouuid" : "-o ro,norecovery";
}

// The lsblk JSON of one call, read into the caller's record by fill.
template <class Fill>
[[nodiscard]] bool read_lsblk(const std::string& command, Fill fill)
{
    // A failing command or unparsable output is an error. Output that parses but holds no device
    // (found false) succeeds and leaves the caller's record as it was.
    std::string output;
    if (tq_utils_common::execute_command(command, output) != 0) {
        TqLogStream(TqLogLvl::Error) << kSigGetBlockDeviceInfo << ": command: " << command << std::endl;
        TqLogStream(TqLogLvl::Error) << output << std::endl;
        return false;
    }
    tq_os_snapshot::lsblk_element element;
    std::string error;
    if (!tq_os_snapshot::parse_lsblk_json(output, element, error)) {
        TqLogStream(TqLogLvl::Error) << kSigGetBlockDeviceInfo << ": " << error << std::endl;
        return false;
    }
    if (!element.found)
        return true;
    return fill(element);
}

// A missing key leaves field untouched and is not an error. Only a present value that
// parse_uintmax rejects makes this fail.
[[nodiscard]] bool read_size(const std::map<std::string, std::string>& values, const char* key, uintmax_t& field)
{
    const auto it = values.find(key);
    if (it == values.end())
        return true;
    if (!tq_os_snapshot::parse_uintmax(it->second, field)) {
        TqLogStream(TqLogLvl::Error) << kSigGetBlockDeviceInfo << ": can't convert " << it->second
                                     << " to uintmax_t" << std::endl;
        return false;
    }
    return true;
}

// A missing key leaves field as it was, so values from an earlier lsblk call survive.
void read_text(const std::map<std::string, std::string>& values, const char* key, std::string& field)
{
    const auto it = values.find(key);
    if (it != values.end())
        field = it->second;
}

} // namespace

std::string TqModuleUniversal::get_mountpoint(const std::string& path) const
{
    try {
        // stat -c %m prints the mount point that holds path. The -- stops a path beginning with
        // '-' from being read as an option, and the escaped single quotes stop the shell from
        // expanding it.
        const std::string command = "stat -c %m -- '" + telvinor::escape_in_single_quotes(path) + "'";
        std::string output;
        if (tq_utils_common::execute_command(command, output) != 0) {
            TqLogStream(TqLogLvl::Error) << kSigGetMountpoint << ": command: " << command << std::endl;
            TqLogStream(TqLogLvl::Error) << output << std::endl;
            return std::string();
        }
        // The trailing newline is stripped. On any failure the method returns an empty string,
        // which tells callers no mount point was found.
        return tq_strings::without_newlines(output);
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSigGetMountpoint << ": " << e.what() << std::endl;
    }
    return std::string();
}

std::string TqModuleUniversal::get_block_device(const std::string& mountpoint, bool resolve) const
{
    try {
        std::ifstream mounts(kProcMounts);
        if (!mounts.is_open()) {
            TqLogStream(TqLogLvl::Error) << kSigGetBlockDevice << ": can't open /proc/mounts" << std::endl;
            return std::string();
        }
        std::string device;
        // /proc/mounts writes characters such as spaces in mount points as octal escapes, so the
        // lookup key is escaped the same way.
        if (!tq_os_snapshot::find_mounted_device(mounts, tq_os_snapshot::escape_mount_point(mountpoint), device)) {
            TqLogStream(TqLogLvl::Error) << "Mount point " << mountpoint << " not found in '/proc/mounts'"
                                         << std::endl;
            return std::string();
        }
        // Without resolve, the device is returned as /proc/mounts names it, which may be a
        // symlink. realpath turns it into the path of the node it points to.
        if (!resolve)
            return device;
        const std::string command = "realpath '" + telvinor::escape_in_single_quotes(device) + "'";
        std::string output;
        if (tq_utils_common::execute_command(command, output) != 0) {
            TqLogStream(TqLogLvl::Error) << kSigGetBlockDevice << ": command: " << command << std::endl;
            TqLogStream(TqLogLvl::Error) << output << std::endl;
            return std::string();
        }
        return tq_strings::without_newlines(output);
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSigGetBlockDevice << ": " << e.what() << std::endl;
    }
    return std::string();
}

bool TqModuleUniversal::get_block_device_info(const std::string& device, block_device_info& info) const
{
    try {
        const std::string quoted = "'" + telvinor::escape_in_single_quotes(device) + "'";
        // -b reports sizes in bytes and -J prints JSON. This first call reads the device's own
        // columns, and the -f call below, which runs only if this one succeeds, adds the file
        // system columns.
        const bool first = read_lsblk("lsblk -bJ " + quoted, [&info](const tq_os_snapshot::lsblk_element& e) {
            read_text(e.values, "type", info.type);
            read_text(e.values, "name", info.name);
            if (!read_size(e.values, "size", info.size))
                return false;
            const auto ro = e.values.find("ro");
            if (ro != e.values.end())
                info.ro = ro->second == "true";
            return true;
        });
        if (!first)
            return false;
        return read_lsblk("lsblk -bfJ " + quoted, [&info](const tq_os_snapshot::lsblk_element& e) {
            read_text(e.values, "fstype", info.fstype);
            read_text(e.values, "fsver", info.fsver);
            read_text(e.values, "label", info.label);
            read_text(e.values, "uuid", info.uuid);
            // Result not looked at: a file system lsblk cannot measure reports
            // null here; that is no failure.
            static_cast<void>(read_size(e.values, "fsavail", info.fsavail));
            const auto mounts = e.arrays.find("mountpoints");
            if (mounts != e.arrays.end())
                info.mountpoints.insert(info.mountpoints.end(), mounts->second.begin(), mounts->second.end());
            return true;
        });
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSigGetBlockDeviceInfo << ": " << e.what() << std::endl;
    }
    // Reached only after an exception was caught and logged.
    return false;
}

uintmax_t TqModuleUniversal::calculate_OS_snapshot_size(uintmax_t device_size) const
{
    return tq_os_snapshot::snapshot_size_for(snapshot_size, device_size);
}

bool TqModuleUniversal::create_OS_snapshot(std::string& device, bool mount, std::string& mount_dir,
                                           std::string& mountpoint)
{
    // With snapshots off, this returns false, the same result as a failed creation.
    if (!use_snapshot) {
        TqLogStream(TqLogLvl::Info) << "Snapshots are not used " << std::endl;
        return false;
    }
    // The flag is set before any step and cleared only on full success, so every early return and
    // every exception leaves it true.
    completeness_not_guaranteed = true;
    try {
        SnapshotTarget target;
        if (!find_snapshot_target(*this, kSigCreate, options_.resource, device, mountpoint, target))
            return false;
        const std::string& dev = target.device;
        const auto& info = target.info;

        SnapshotFactory factory;
        // The kind is chosen from the device type lsblk reported and the configured snapshot_type.
        // A null result means no kind fits.
        os_snapshot = factory.createSnapshot(info.type, snapshot_type);
        // Recorded before check, so that remove_OS_snapshot later removes from the device the
        // snapshot was made of.
        os_snapshot_device = dev;
        if (!os_snapshot || !os_snapshot->check(dev)) {
            // Reset so that remove_OS_snapshot finds nothing to remove when no snapshot was made.
            os_snapshot.reset();
            return false;
        }
        if (!run_before_snapshot_script(*this))
            return false;
        // The caller's device string is passed as the last argument, and that same string is what
        // gets mounted next.
        if (!os_snapshot->create(dev, info.name, target.mountpoint, options_.task_id, target.size, device)) {
            os_snapshot.reset();
            run_error_snapshot_script(*this);
            return false;
        }
        // From here on the snapshot exists; it stays held for remove_OS_snapshot.
        if (mount && !mount_OS_snapshot(device, mount_dir, snapshot_mount_options(info.fstype)))
            return false;
        if (!run_after_snapshot_script(*this))
            return false;
        // The caller's mountpoint is written back only on success.
        mountpoint = target.mountpoint;
        completeness_not_guaranteed = false;
        return true;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSigCreate << ": " << e.what() << std::endl;
    }
    return false;
}

bool TqModuleUniversal::mount_OS_snapshot(const std::string& device, std::string& mount_dir,
                                          const std::string& options) const
{
    try {
        if (!tq_os_snapshot::is_valid_task_id(options_.task_id)) {
            log_wrong_task_id(kSigMount, options_.task_id);
            return false;
        }
        // The folder is named after the task id, so umount_OS_snapshot finds it by the same rule
        // without being told where it is.
        mount_dir = options_.tmp_operation_directory + "/" + options_.task_id;
        // An existing folder is not an error here. A missing parent makes this throw, and the
        // handler below logs it.
        fs::create_directory(mount_dir);
        // options is inserted unquoted because it holds several words. Only the device and the
        // folder are quoted, as operands.
        const std::string command = "mount " + options + " " + telvinor::quote_operand_for_shell(device) + " " +
                                    telvinor::quote_operand_for_shell(mount_dir);
        std::string output;
        if (tq_utils_common::execute_command(command, output) != 0) {
            TqLogStream(TqLogLvl::Error) << kSigMount << ": command: " << command << std::endl;
            TqLogStream(TqLogLvl::Error) << output << std::endl;
            return false;
        }
        TqLogStream(TqLogLvl::Info) << "Mount: " << mount_dir << ", block device: " << device << std::endl;
        return true;
    } catch (const std::exception& e) {
        // A folder that cannot be made (no operation directory, no permission)
        // is a failed mount like any other.
        TqLogStream(TqLogLvl::Error) << kSigMount << ": " << e.what() << std::endl;
    }
    return false;
}

namespace {

// Unmounts what is mounted on dir and removes dir, for both forms.
[[nodiscard]] bool umount_and_remove(const TqModuleUniversal& module, const char* signature, const std::string& dir)
{
    try {
        // A missing folder means nothing was mounted there, and that counts as success.
        if (!fs::exists(dir))
            return true;
        // No entry for dir in /proc/mounts gives an empty device. That also counts as success, and
        // the folder is kept.
        const std::string dev = module.get_block_device(dir, true);
        if (dev.empty())
            return true;
        // -l detaches the file system even while it is busy, and -f forces the unmount.
        const std::string command = "umount -lf " + telvinor::quote_operand_for_shell(dev);
        std::string output;
        if (tq_utils_common::execute_command(command, output) != 0) {
            TqLogStream(TqLogLvl::Error) << signature << ": command: " << command << "; result: " << output
                                         << std::endl;
            return false;
        }
        // umount by device takes the device's latest mount, which need not be
        // this one; never delete through a live mount.
        bool known = false;
        if (is_mount_point(dir, known) || !known) {
            TqLogStream(TqLogLvl::Error) << signature << ": " << dir
                                         << " is still a mount point, it is not removed" << std::endl;
            return false;
        }
        // remove_all deletes the folder together with anything left inside it.
        fs::remove_all(dir);
        TqLogStream(TqLogLvl::Info) << "Unmount successful: " << dir << ", block device: " << dev
                                    << "; remove obsoleted: " << dir << std::endl;
        return true;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << signature << ": " << e.what() << std::endl;
    }
    return false;
}

} // namespace

bool TqModuleUniversal::umount_OS_snapshot() const
{
    if (!tq_os_snapshot::is_valid_task_id(options_.task_id)) {
        log_wrong_task_id(kSigUmount, options_.task_id);
        return false;
    }
    // This uses the same folder rule as mount_OS_snapshot: the operation directory followed by the
    // task id.
    return umount_and_remove(*this, kSigUmount, options_.tmp_operation_directory + "/" + options_.task_id);
}

bool TqModuleUniversal::remove_OS_snapshot()
{
    // With snapshots off, nothing was made, so removal counts as success.
    if (!use_snapshot)
        return true;
    try {
        // Result not looked at: the snapshot is removed whether or not its
        // mount went (umount_OS_snapshot logs why not).
        static_cast<void>(umount_OS_snapshot());
        // os_snapshot is null when create_OS_snapshot never made a snapshot, or when it reset the
        // pointer after a failed check or create.
        if (!os_snapshot)
            return true;
        // The device the snapshot was made of: the resource need not name a
        // folder (a module may give the device itself), and what is mounted
        // under it may have changed since.
        return os_snapshot->remove(os_snapshot_device);
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSigRemove << ": " << e.what() << std::endl;
    }
    return false;
}

bool TqModuleUniversal::create_OS_snapshot_multiple(const std::string& resource, std::string& device, bool mount,
                                                    std::string& mount_dir, std::string& mountpoint)
{
    if (!use_snapshot) {
        TqLogStream(TqLogLvl::Info) << "Snapshots are not used " << std::endl;
        return false;
    }
    completeness_not_guaranteed = true;
    // The snapshot is held locally until its record is stored, so a failure leaves os_snapshots
    // untouched.
    std::unique_ptr<Snapshot> snapshot;
    std::string dev;
    // made and mounted record how far creation got. The take-down after the try block reads them,
    // including after an exception.
    bool made = false;
    bool mounted = false;
    try {
        SnapshotTarget target;
        if (!find_snapshot_target(*this, kSigCreateMultiple, resource, device, mountpoint, target))
            return false;
        dev = target.device;
        const auto& info = target.info;

        SnapshotFactory factory;
        snapshot = factory.createSnapshot(info.type, snapshot_type);
        if (!snapshot || !snapshot->check(dev))
            return false;
        if (!run_before_snapshot_script(*this))
            return false;
        if (!snapshot->create(dev, info.name, target.mountpoint, options_.task_id, target.size, device)) {
            run_error_snapshot_script(*this);
            return false;
        }
        made = true;
        // done carries the first failure, of the mount or of the after script. Either failure
        // sends control past the try block to the take-down.
        bool done = true;
        if (mount) {
            // The caller's mount_dir is passed on. When it is empty, mount_OS_snapshot_multiple
            // fills it in.
            mounted = mount_OS_snapshot_multiple(device, mount_dir, snapshot_mount_options(info.fstype));
            done = mounted;
        }
        if (done)
            done = run_after_snapshot_script(*this);
        if (done) {
            OsSnapshot record;
            record.snapshot = std::move(snapshot);
            // Only a folder this call mounted is unmounted and removed later;
            // the caller's mount_dir is the caller's own when nothing was mounted.
            record.mount_dir = mounted ? mount_dir : std::string();
            record.block_device = dev;
            // From here on the record owns the snapshot, and remove_all_OS_snapshots walks
            // os_snapshots to undo each one.
            os_snapshots.push_back(std::move(record));
            mountpoint = target.mountpoint;
            completeness_not_guaranteed = false;
            return true;
        }
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSigCreateMultiple << ": " << e.what() << std::endl;
    }
    // Nothing would remember a snapshot made here: take it down again.
    if (made && snapshot) {
        // Results not looked at: the creation has failed already, and both
        // log why they could not do their part.
        if (mounted)
            static_cast<void>(umount_OS_snapshot_multiple(mount_dir));
        // The snapshot is removed from dev, the device it was made of, just as
        // remove_all_OS_snapshots uses block_device.
        snapshot->remove(dev);
    }
    return false;
}

bool TqModuleUniversal::mount_OS_snapshot_multiple(const std::string& device, std::string& mount_dir,
                                                   const std::string& options) const
{
    try {
        // An empty mount_dir is filled by the same folder rule as the single form. A non-empty one
        // is used exactly as given.
        if (mount_dir.empty()) {
            if (!tq_os_snapshot::is_valid_task_id(options_.task_id)) {
                log_wrong_task_id(kSigMountMultiple, options_.task_id);
                return false;
            }
            mount_dir = options_.tmp_operation_directory + "/" + options_.task_id;
        }
        // create_directories returns false when nothing was created, so a folder that already
        // exists fails here, unlike in mount_OS_snapshot.
        if (!fs::create_directories(mount_dir)) {
            TqLogStream(TqLogLvl::Error) << kSigMountMultiple << ": Create directory failed: " << mount_dir
                                         << std::endl;
            return false;
        }
        const std::string command = "mount " + options + " " + telvinor::quote_operand_for_shell(device) + " " +
                                    telvinor::quote_operand_for_shell(mount_dir);
        std::string output;
        if (tq_utils_common::execute_command(command, output) != 0) {
            TqLogStream(TqLogLvl::Error) << kSigMountMultiple << ": command: " << command << "; result: " << output
                                         << std::endl;
            return false;
        }
        TqLogStream(TqLogLvl::Info) << "Mount: " << mount_dir << ", block device: " << device << std::endl;
        return true;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSigMountMultiple << ": " << e.what() << std::endl;
    }
    return false;
}

bool TqModuleUniversal::umount_OS_snapshot_multiple(const std::string& mount_dir) const
{
    // The folder is the one create_OS_snapshot_multiple recorded or the caller supplies, so no
    // task id is checked.
    return umount_and_remove(*this, kSigUmountMultiple, mount_dir);
}

bool TqModuleUniversal::remove_all_OS_snapshots()
{
    try {
        // Result not looked at: the single snapshot's removal does not decide
        // the result, which is the multiple form's.
        if (os_snapshot)
            static_cast<void>(remove_OS_snapshot());
        if (!use_snapshot)
            return true;
        bool result = true;
        // Every record is tried even after a failure; result only says whether all of them
        // succeeded. The records stay in os_snapshots afterwards.
        for (auto& record : os_snapshots) {
            // An empty mount_dir means this module did not mount the snapshot, so only the
            // snapshot itself is removed.
            if (!record.mount_dir.empty() && !umount_OS_snapshot_multiple(record.mount_dir))
                result = false;
            // A record without a snapshot counts as a failure.
            if (!record.snapshot || !record.snapshot->remove(record.block_device))
                result = false;
        }
        return result;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSigRemoveAll << ": " << e.what() << std::endl;
    }
    return false;
}
