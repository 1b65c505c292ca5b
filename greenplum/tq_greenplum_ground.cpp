// The ground under a backup directory. A full backup makes it in its own
// operation directory, which the driver checked; an incremental backup and a
// restore find it in a record, below the operation directory of the chain's
// full backup, which may be another folder.

#include <string>

#include "greenplum/tq_module_greenplum.h"

bool TqModuleGreenPlum::check_backup_dir_ground(const char* sig, const std::string& dir)
{
    backup_dir_ = backup_directory::on_ground(sig, dir, *this);
    return backup_dir_.has_value();
}
