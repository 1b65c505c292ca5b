#pragma once
// Shared by the tests of the e-signature, remote-host and configuration
// upgrade areas: a module with trivial operations that opens the framework's
// members, an in-memory log, and the way into the stand-in cluster.

#include <memory>
#include <string>
#include <vector>

#include "foundation/tq_logger.h"
#include "module/tests/trivial_module.h"
#include "module/tq_modules_common.h"

namespace framework_test {

class KitModule : public module_test::TrivialModule {
public:
    explicit KitModule(const TqModuleOptions& options = TqModuleOptions()) : TrivialModule(options) {}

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
// Re-runs this test program inside its build tree's environment (which must be
// up) unless it is there already or only lists its tests. Returns the exit
// status to end with, or -1 to go on here.
int reenter_cluster(int argc, char** argv);

} // namespace framework_test
