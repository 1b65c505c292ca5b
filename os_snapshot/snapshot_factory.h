#pragma once
// Picks the snapshot technique for a block device.

#include <memory>
#include <string>

#include "os_snapshot/snapshot.h"

class SnapshotFactory {
public:
    // block_device_type: the "type" lsblk reports for the device;
    // snapshot_type: the module's snapshot_type setting. Null when no
    // technique fits.
    [[nodiscard]] std::unique_ptr<Snapshot> createSnapshot(const std::string& block_device_type,
                                                           const std::string& snapshot_type);
};
