#pragma once
// A module whose own operations all succeed and do nothing, so that the tests
// reach the framework's members; each test's module overrides what it needs.

#include <string>

#include "module/tq_modules_common.h"

namespace module_test {

class TrivialModule : public TqModuleUniversal {
public:
    explicit TrivialModule(const TqModuleOptions& options = TqModuleOptions()) : TqModuleUniversal(options) {}

    bool prepare_resource_before_backup(const bool&) override { return true; }
    bool release_resource_after_backup() override { return true; }
    bool load_module_config() override { return true; }
    void usage_custom() override {}
    int check_client(const bool&) override { return 0; }
    std::string get_full_module_version() override { return "1.0.0"; }
    int list_header_labels() override { return 0; }
    int list_all_resources() override { return 0; }
    int list_all_resources_with_header_labels() override { return 0; }
    bool resource_exists() override { return true; }
    bool before_restore() override { return true; }
    bool after_restore() override { return true; }
    bool after_restore_last_file() override { return true; }
    bool deployment(const bool&) override { return true; }
    void autonomous_options() override {}
    void make_archiving() override {}
};

} // namespace module_test
