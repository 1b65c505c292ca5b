#pragma once
// Operating-system snapshots of a block device: an LVM snapshot volume or a
// dattobd snapshot. The framework picks the technique with SnapshotFactory and
// drives an object through check, create and, later, remove.

#include <cstdint>
#include <memory>
#include <string>

class Snapshot {
public:
    virtual ~Snapshot() = default;

    // Can a snapshot of device be made now; prepares what create needs.
    virtual bool check(const std::string& device) = 0;
    // name: the device's kernel name as lsblk reports it; mountpoint: where the
    // device's file system is mounted; size: snapshot size in bytes. On
    // success snapshot_device receives the path of the snapshot device.
    virtual bool create(const std::string& device, const std::string& name, const std::string& mountpoint,
                        const std::string& task_id, uintmax_t size, std::string& snapshot_device) = 0;
    // Removes the snapshot that create made for device.
    virtual bool remove(const std::string& device) = 0;
};

class SnapshotLVM : public Snapshot {
public:
    bool check(const std::string& device) override;
    bool create(const std::string& device, const std::string& name, const std::string& mountpoint,
                const std::string& task_id, uintmax_t size, std::string& snapshot_device) override;
    bool remove(const std::string& device) override;

private:
    std::string snapshot_path;
};

class SnapshotDattobd : public Snapshot {
public:
    bool check(const std::string& device) override;
    bool create(const std::string& device, const std::string& name, const std::string& mountpoint,
                const std::string& task_id, uintmax_t size, std::string& snapshot_device) override;
    bool remove(const std::string& device) override;

private:
    bool is_dattobd_ready() const;
    bool is_dattobd_snapshot_exists(const std::string& device, bool& exists, std::string& minor) const;
    bool get_dattobd_free_minor(std::string& minor);

    std::string minor;
};

class SnapshotFactory {
public:
    // block_device_type: the "type" lsblk reports for the device;
    // snapshot_type: the module's snapshot_type setting. Null when no
    // technique fits.
    std::unique_ptr<Snapshot> createSnapshot(const std::string& block_device_type,
                                             const std::string& snapshot_type);
};
