#pragma once
// Operating-system snapshots of a block device: an LVM snapshot volume or a
// dattobd snapshot. The framework picks the technique with SnapshotFactory and
// drives an object through check, create and, later, remove.

#include "os_snapshot/snapshot.h"
#include "os_snapshot/snapshot_dattobd.h"
#include "os_snapshot/snapshot_factory.h"
#include "os_snapshot/snapshot_lvm.h"
