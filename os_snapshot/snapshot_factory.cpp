/*
 * Chooses the snapshot implementation from the configured snapshot type and the device type. "lvm"
 * gives an LVM snapshot only when the device type is also "lvm", and "dattobd" is accepted for any
 * device type. Any other combination logs why and returns null, so callers must check the result
 * before use.
 */
#include "os_snapshot/snapshot_factory.h"

#include "foundation/tq_logger.h"
#include "os_snapshot/snapshot_dattobd.h"
#include "os_snapshot/snapshot_lvm.h"

std::unique_ptr<Snapshot> SnapshotFactory::createSnapshot(const std::string& block_device_type,
                                                          const std::string& snapshot_type)
{
    // Both comparisons are exact and case sensitive, so "LVM" falls through to the error branch
    // below.
    if (snapshot_type == "lvm") {
        if (block_device_type == "lvm")
            return std::make_unique<SnapshotLVM>();
        TqLogStream(TqLogLvl::Warning) << "Unable to use LVM snapshot for non-LVM volume: " << block_device_type
                                       << ", skip" << std::endl;
        TqLogStream(TqLogLvl::Warning) << "SnapshotFactory:: it is impossible to determine the snapshot type. "
                                       << "Block device type: " << block_device_type
                                       << ", snapshot type: " << snapshot_type << std::endl;
        return nullptr;
    }
    // dattobd works on any block device.
    if (snapshot_type == "dattobd")
        return std::make_unique<SnapshotDattobd>();
    TqLogStream(TqLogLvl::Error) << "SnapshotFactory:: wrong value of OS snapshot type: " << snapshot_type
                                 << std::endl;
    return nullptr;
}
