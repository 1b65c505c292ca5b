#pragma once
// The interface of an operating-system snapshot of a block device. The
// framework drives one object through check, create and, later, remove.

#include <cstdint>
#include <string>

class Snapshot {
public:
    virtual ~Snapshot() = default;

    // Can a snapshot of device be made now; prepares what create needs.
    [[nodiscard]] virtual bool check(const std::string& device) = 0;
    // name: the device's kernel name as lsblk reports it; mountpoint: where the
    // device's file system is mounted; size: snapshot size in bytes. On
    // success snapshot_device receives the path of the snapshot device.
    [[nodiscard]] virtual bool create(const std::string& device, const std::string& name,
                                      const std::string& mountpoint, const std::string& task_id, uintmax_t size,
                                      std::string& snapshot_device) = 0;
    // Removes the snapshot that create made for device. A caller that takes
    // down a snapshot after a failure may drop the result: remove logs its
    // own failure.
    virtual bool remove(const std::string& device) = 0;
};
