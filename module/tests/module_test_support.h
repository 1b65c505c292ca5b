#pragma once
// What the framework's tests share (module_test_support), on top of the
// foundation's: modules whose own operations are trivial, a module program
// installed under a scratch root, the client daemon's storages file, and the
// stand-in cluster. Running a program as the client daemon does is in
// run_as_daemon.h.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "foundation/tests/test_support.h"
#include "module/tests/run_as_daemon.h"
#include "module/tq_modules_common.h"

namespace module_test {

// A module whose own operations all succeed and do nothing, so that the tests
// reach the framework's members; each test's module overrides what it needs.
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

// A trivial module that opens the framework's members to the tests and
// counts its archiving calls.
class TestModule : public TrivialModule {
public:
    explicit TestModule(const TqModuleOptions& options = TqModuleOptions()) : TrivialModule(options) {}

    void make_archiving() override { ++archiving_calls; }

    TqModuleOptions& opts() { return options_; }
    int archiving_calls = 0;

    using TqModuleUniversal::block_size;
    using TqModuleUniversal::chosen_storage_id;
    using TqModuleUniversal::chosen_storage_type;
    using TqModuleUniversal::client_defined_storages;
    using TqModuleUniversal::completeness_not_guaranteed;
    using TqModuleUniversal::file_list;
    using TqModuleUniversal::hash_algorithm;
    using TqModuleUniversal::hash_length;
    using TqModuleUniversal::incremental_without_reference;
    using TqModuleUniversal::last;
    using TqModuleUniversal::numeric_owner;
    using TqModuleUniversal::reference_snapshot_directory;
    using TqModuleUniversal::resource_lock;
    using TqModuleUniversal::restore_directory_;
    using TqModuleUniversal::special_list_entries;
    using TqModuleUniversal::tqfd_flags;
    using TqModuleUniversal::tqfd_pid;
};

// A test module that keeps its archives in local directories (client-defined
// storage type 1).
class LocalStorageModule : public TestModule {
public:
    explicit LocalStorageModule(const TqModuleOptions& options = TqModuleOptions()) : TestModule(options) {}

    bool check_supported_client_defined_storage(int type) override { return type == 1; }
};

// A module program installed under a scratch root and run as the client
// daemon or the installer runs it: tests/tools/private_root binds the root
// over /opt, so /opt/telvinor is the test's own.
struct InstalledModule {
    // binary: the built program; log_level: the level of its logger settings.
    explicit InstalledModule(const std::string& binary, const std::string& log_level = "Info");

    std::vector<std::string> argv(const std::vector<std::string>& args) const;
    RunResult run(const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    foundation_test::ScratchDir scratch{"installed_module"};
    std::string name;     // the binary's file name
    std::string root;     // <scratch>/opt/telvinor
    std::string program;  // /opt/telvinor/bin/<name>: the path it is started with
    std::string log;      // <root>/log/<name>.log
};

// The client-defined storages file as the client daemon writes it: the text
// encrypted with Kuznyechik in CTR mode, keyed by the task secret's line.
std::string encrypted_storages(const std::string& secret_line, const std::string& text);

// Turns a test case's name into one GoogleTest accepts (letters and digits).
std::string case_name(const std::string& name);

// ---- the stand-in cluster (tests/standin) ----

// True inside the master host's view (TQ_STANDIN_HOST is set by the cluster).
bool inside_cluster();
// A key of "cluster info" (read once); throws when there is no such key.
std::string cluster_info(const std::string& key);
// Sets a knob, or with an empty value clears it; throws when that fails.
void cluster_knob(const std::string& name, const std::string& value);

// Sets a knob for the lifetime of the object.
class Knob {
public:
    Knob(std::string name, const std::string& value);
    ~Knob();
    Knob(const Knob&) = delete;
    Knob& operator=(const Knob&) = delete;

private:
    std::string name_;
};

// Re-runs this test program inside its build tree's environment (which must be
// up) unless it is there already or only lists its tests. Returns the exit
// status to end with, or -1 to go on here.
int reenter_cluster(int argc, char** argv);

// Remembers where a log file ends (the cluster's call or remote-command log,
// the program's log), to read only what comes after.
class LogTail {
public:
    explicit LogTail(std::string path);
    std::string text() const;
    std::vector<std::string> messages(const std::string& level) const;
    std::vector<std::string> lines() const;

private:
    std::string path_;
    std::size_t offset_;
};

// The calls of one tool (or the commands of one host in the remote log)
// logged since `calls` was taken, without the tool's name; with a mark (e.g.
// the operation directory), only those naming it, since other suites may use
// the cluster's tools meanwhile.
std::vector<std::string> tool_calls(const LogTail& calls, const std::string& tool, const std::string& mark = "");

} // namespace module_test
