#pragma once
// Shared by the Greenplum unit tests: a log capture, scratch folders, a
// module whose records the tests may read, and stand-in tools on PATH.

#include <sys/stat.h>

#include <string>

#include "foundation/tests/test_support.h"
#include "foundation/tq_logger.h"
#include "greenplum/tq_module_greenplum.h"

namespace gp_test {

// The log from Error up to Debug (not the finer debug levels).
class LogCapture : public foundation_test::LogCapture {
public:
    LogCapture() : foundation_test::LogCapture(TqLogLvl::DebugMask) {}
};

using foundation_test::read_file;
using foundation_test::write_file;

// Open to everyone to look in, as a folder of filter files must be: the
// module reads them with gpadmin's rights.
class ScratchDir : public foundation_test::ScratchDir {
public:
    ScratchDir() : foundation_test::ScratchDir("tq_greenplum_test") { ::chmod(path().c_str(), 0755); }
};

// The module with its records in reach of the tests.
class Module : public TqModuleGreenPlum {
public:
    explicit Module(const TqModuleOptions& options) : TqModuleGreenPlum(options) {}

    static TqModuleOptions backup_options(const std::string& params, int backup_type = 1)
    {
        TqModuleOptions options;
        options.operation = op_backup;
        options.backup_type = backup_type;
        options.resource = "demo";
        options.module_params = params;
        options.archiving_supported = true;
        return options;
    }

    greenplum_conf& conf() { return gp_conf; }
    backup_metadata& current() { return current_metadata; }
    backup_metadata& reference() { return reference_metadata; }
    TqModuleOptions& opts() { return options_; }
    void set_reference_directory(const std::string& dir) { reference_snapshot_directory = dir; }
    void set_master_db_name(const std::string& name) { master_db_name = name; }
    void set_completeness_not_guaranteed() { completeness_not_guaranteed = true; }
    // The record's backup directory as before_restore leaves it: its ground
    // checked, and restore_dir named as the folder of its master directory.
    bool hold_backup_dir(const std::string& restore_dir)
    {
        backup_dir_ = backup_directory::on_ground("greenplum test", reference_metadata.backup_dir, *this);
        if (backup_dir_)
            backup_dir_->name_restore_directory(restore_dir + "/master");
        return backup_dir_.has_value();
    }
};

} // namespace gp_test
