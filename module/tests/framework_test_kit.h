#pragma once
// Shared by the tests of the e-signature, remote-host and configuration
// upgrade areas: a module with trivial operations that opens the framework's
// members, an in-memory log, and the way into the stand-in cluster.

#include <memory>
#include <string>
#include <vector>

#include "foundation/tq_logger.h"
#include "module/tq_modules_common.h"

namespace framework_test {

class KitModule : public TqModuleUniversal {
public:
    explicit KitModule(const TqModuleOptions& options = TqModuleOptions()) : TqModuleUniversal(options) {}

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
    // A module that keeps its archives in local directories.
    bool check_supported_client_defined_storage(int type) override { return type == 1; }

    TqModuleOptions& opts() { return options_; }
    using TqModuleUniversal::reference_snapshot_directory;
    using TqModuleUniversal::tqfd_pid;
};

// Every log message of this process, as "Level: text", while it lives.
class MemoryLog {
public:
    MemoryLog();
    ~MemoryLog();
    MemoryLog(const MemoryLog&) = delete;
    MemoryLog& operator=(const MemoryLog&) = delete;

    std::vector<std::string> all() const;
    // Messages of one level ("Error", "Warning", "Info", "Debug"), text only.
    std::vector<std::string> of(const std::string& level) const;
    bool has(const std::string& level, const std::string& text) const;
    void clear();

private:
    std::shared_ptr<std::vector<std::string>> lines_;
};

// The logger squeezes blanks and line ends of Error, Warning and Debug
// messages; this puts any text into the same form (runs of white space as
// one blank, none at the ends) so that messages compare exactly.
std::string squeezed(const std::string& text);
std::vector<std::string> squeezed(const std::vector<std::string>& texts);

// Runs a shell line, returns its exit status; output (both streams) appended.
int shell(const std::string& line, std::string* output = nullptr);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
// Single-quoted for a POSIX shell.
std::string sh_quote(const std::string& value);

// ---- the stand-in cluster ----
// True inside the master host's view (TQ_STANDIN_HOST is set by the cluster).
bool inside_cluster();
// A key of "cluster info".
std::string cluster_info(const std::string& key);
// Sets (or, with an empty value, clears) a knob.
void cluster_knob(const std::string& name, const std::string& value);
// Re-runs this test program inside the cluster (after bringing it up when it
// is not) unless it is there already or only lists its tests. Returns the
// exit status to end with, or -1 to go on here.
int reenter_cluster(int argc, char** argv);

} // namespace framework_test
