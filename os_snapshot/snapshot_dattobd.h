#pragma once
// A snapshot of any block device by the dattobd kernel module (dbdctl and
// its status file /proc/datto-info).

#include <string>

#include "os_snapshot/snapshot.h"

class SnapshotDattobd : public Snapshot {
public:
    [[nodiscard]] bool check(const std::string& device) override;
    [[nodiscard]] bool create(const std::string& device, const std::string& name, const std::string& mountpoint,
                              const std::string& task_id, uintmax_t size, std::string& snapshot_device) override;
    bool remove(const std::string& device) override;

private:
    [[nodiscard]] bool is_dattobd_ready() const;
    [[nodiscard]] bool is_dattobd_snapshot_exists(const std::string& device, bool& exists, std::string& minor) const;
    [[nodiscard]] bool get_dattobd_free_minor(std::string& minor);

    std::string minor;
};
