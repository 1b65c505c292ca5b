/*
 * Takes and drops an LVM snapshot volume by running lvcreate and lvremove through the shell.
 * create builds the snapshot path from the mapper name and the task id, stores it in snapshot_path
 * and runs lvcreate. It then opens the new device to prove it is readable, and removes it again if
 * it is not. remove ignores its argument and acts only on the stored snapshot_path, so it has to
 * follow a create on the same object.
 */
#include "os_snapshot/snapshot_lvm.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>

#include "foundation/tq_logger.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_utils_common.h"
#include "os_snapshot/snapshot_common.h"

namespace {
// Prefix of create's log lines. The tests compare the full text, so it must stay exactly as
// spelled.
constexpr const char* kSigCreate =
    "virtual bool SnapshotLVM::create(const string&, const string&, const string&, const string&, uintmax_t, "
    "std::__cxx11::string&)";
constexpr const char* kRemovePrefix = "SnapshotLVM";
// Joined between origin and task id: name vg0-data with task 42 gives
// /dev/mapper/vg0-data--tq--snap--42.
constexpr const char* kSnapshotSuffix = "--tq--snap--";
} // namespace

// LVM needs no preparation, so any device passes.
bool SnapshotLVM::check(const std::string&)
{
    return true;
}

bool SnapshotLVM::create(const std::string& device, const std::string& name, const std::string&,
                         const std::string& task_id, uintmax_t size, std::string& snapshot_device)
{
    return tq_os_snapshot::exceptions_reported(kSigCreate, [&] {
        // The task id becomes part of a device name.
        if (!tq_os_snapshot::task_id_usable(kSigCreate, task_id))
            return false;
        const std::string origin = "/dev/mapper/" + name;
        const std::string path = origin + kSnapshotSuffix + task_id;
        // The size goes in bytes with a B suffix, so 1073741824 gives --size=1073741824B. Path and
        // origin are quoted so each stays one shell word even when the name holds quotes or $(.
        const std::string command = "/sbin/lvcreate --size=" + std::to_string(size) + "B --snapshot --name '" +
                                    telvinor::escape_in_single_quotes(path) + "' " +
                                    telvinor::quote_for_shell(origin);
        snapshot_path = path;
        std::string output;
        if (tq_utils_common::execute_command(command, output) != 0) {
            TqLogStream(TqLogLvl::Error) << kSigCreate << ": Unable create LVM snapshot for " << origin << std::endl;
            TqLogStream(TqLogLvl::Error) << "Command: " << command << std::endl;
            TqLogStream(TqLogLvl::Error) << output << std::endl;
            TqLogStream(TqLogLvl::Warning) << "LVM snapshot wasn't created" << std::endl;
            return false;
        }
        TqLogStream(TqLogLvl::Info) << "The snapshot was created: " << snapshot_path << std::endl;
        // Handed back before the readability probe, so a caller sees the path even when create
        // then fails.
        snapshot_device = snapshot_path;

        std::ifstream probe(snapshot_path);
        if (probe.is_open())
            return true;
        // errno is read at once, before logging can change it.
        const std::string reason = std::strerror(errno);
        TqLogStream(TqLogLvl::Error) << kSigCreate << ": Unable to read LVM snapshot: " << snapshot_path
                                     << ". Error: " << reason << std::endl;
        // The snapshot is taken down whatever the removal gives: remove has
        // logged its own failure, and this creation has failed either way.
        static_cast<void>(remove(device));
        TqLogStream(TqLogLvl::Warning) << "LVM snapshot has been deleted" << std::endl;
        return false;
    });
}

bool SnapshotLVM::remove(const std::string&)
{
    try {
        if (snapshot_path.empty()) {
            TqLogStream(TqLogLvl::Error) << kRemovePrefix
                                         << ": LVM snapshot path is empty, unable to remove LVM snapshot" << std::endl;
            return false;
        }
        const std::string command = "/sbin/lvremove -y " + telvinor::quote_for_shell(snapshot_path);
        std::string output;
        // run_reported logs the command and its output on failure, so nothing more is logged here.
        if (!tq_os_snapshot::run_reported(kRemovePrefix, command, output))
            return false;
        TqLogStream(TqLogLvl::Info) << "LVM snapshot was removed: " << snapshot_path << std::endl;
        return true;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kRemovePrefix << ": " << e.what() << std::endl;
    }
    return false;
}
