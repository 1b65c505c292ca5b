/*
 * Gives the module tests their shared helpers: a module binary copied under a scratch root with
 * its logger settings, command lines that run it through the private-root tool, encrypted storages
 * text, calls to the cluster tool through run, a re-exec of the test program inside the cluster,
 * and log reading from a remembered offset. cluster_info keeps the parsed "info" output in a
 * static map for the whole process, so the cluster tool runs once. Knob clears its knob in its
 * destructor whatever the test's result.
 */
#include "module/tests/module_test_support.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "cppcrypto/ctr.h"
#include "cppcrypto/kuznyechik.h"
#include "foundation/tq_secrets.h"

namespace fs = boost::filesystem;

namespace module_test {

// Members initialise in their declaration order in the header (scratch, name, root, program, log),
// which is what lets root use scratch and program and log use name.
InstalledModule::InstalledModule(const std::string& binary, const std::string& log_level)
    : name(fs::path(binary).filename().string()),
      root(scratch.path() + "/opt/telvinor"),
      program("/opt/telvinor/bin/" + name),
      log(root + "/log/" + name + ".log")
{
    for (const char* dir : {"/bin", "/etc", "/log"})
        fs::create_directories(root + dir);
    // overwrite_existing keeps copy_file from throwing when the target file is already there.
    fs::copy_file(binary, root + "/bin/" + name, fs::copy_options::overwrite_existing);
    foundation_test::write_file(root + "/etc/tq_logger.config",
                                "log_level " + log_level + "\nlog_file_max_size 1\nlog_file_max_rotate 10\n");
}

std::vector<std::string> InstalledModule::argv(const std::vector<std::string>& args) const
{
    // For args {"-h"} this yields {TQ_PRIVATE_ROOT, <scratch>, /opt/telvinor/bin/<name>, -h}; the
    // /opt path is valid only once the tool has bound the scratch root over /opt.
    std::vector<std::string> all{TQ_PRIVATE_ROOT, scratch.path(), program};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

RunResult InstalledModule::run(const std::vector<std::string>& args, std::chrono::milliseconds timeout) const
{
    return module_test::run(argv(args), timeout);
}

std::string encrypted_storages(const std::string& secret_line, const std::string& text)
{
    unsigned char key[32] = {};
    // A 10-byte line fills key[0..9] and leaves the other 22 bytes zero; bytes past the 32nd are
    // dropped.
    std::memcpy(key, secret_line.data(), std::min<std::size_t>(secret_line.size(), 32));
    cppcrypto::ctr cipher{cppcrypto::kuznyechik()};
    cipher.init(key, 32, reinterpret_cast<const unsigned char*>(telvinor::kPassPhrase), 2);
    // CTR output is exactly as long as its input, so out is sized to the text.
    std::string out(text.size(), '\0');
    cipher.encrypt(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                   reinterpret_cast<unsigned char*>(&out[0]));
    return out;
}

std::string case_name(const std::string& name)
{
    std::string out = name;
    for (char& c : out) {
        // The cast avoids undefined behaviour for negative chars; "a-b c" becomes "a_b_c".
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return out;
}

// ---- the stand-in cluster ----

bool inside_cluster()
{
    return std::getenv("TQ_STANDIN_HOST") != nullptr;
}

std::string cluster_info(const std::string& key)
{
    static std::map<std::string, std::string> info;
    // An empty map means no lines were read yet; if the output has no "key=value" line, the tool
    // runs again on each call.
    if (info.empty()) {
        const RunResult r = run({TQ_STANDIN_CLUSTER, "info"});
        if (r.exit_status != 0)
            throw std::runtime_error("cluster info failed: " + r.out + r.err);
        for (const auto& line : foundation_test::split_lines(r.out)) {
            const auto eq = line.find('=');
            // Splits at the first '=', so a value may contain '='; a repeated key keeps its last
            // value.
            if (eq != std::string::npos)
                info[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    const auto it = info.find(key);
    if (it == info.end())
        throw std::runtime_error("no cluster info key " + key);
    return it->second;
}

void cluster_knob(const std::string& name, const std::string& value)
{
    std::vector<std::string> argv{TQ_STANDIN_CLUSTER, "knob", name};
    // Leaving the value out of the command is what clears the knob.
    if (!value.empty())
        argv.push_back(value);
    const RunResult r = run(argv);
    if (r.exit_status != 0)
        throw std::runtime_error("cluster knob failed: " + r.out + r.err);
}

Knob::Knob(std::string name, const std::string& value) : name_(std::move(name))
{
    cluster_knob(name_, value);
}

// The result is ignored, so the destructor never throws.
Knob::~Knob()
{
    // The knob's end, whatever the test came to.
    run({TQ_STANDIN_CLUSTER, "knob", name_});
}

int reenter_cluster(int argc, char** argv)
{
    if (inside_cluster())
        return -1;
    for (int i = 1; i < argc; ++i) {
        // A prefix test; listing tests stays in this process without the cluster.
        if (std::string(argv[i]).rfind("--gtest_list_tests", 0) == 0)
            return -1;
    }
    std::string self = foundation_test::self_exe();
    if (self.empty())
        return 2;

    // The environment is the build tree's, which its fixture has brought up.
    std::vector<std::string> args{TQ_STANDIN_CLUSTER, "run", "--", self};
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    std::vector<char*> raw;
    for (auto& a : args)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    // Buffered output would be lost when execv replaces the process.
    std::fflush(nullptr);
    ::execv(raw[0], raw.data());
    // execv returns only when it failed.
    std::perror("execv");
    return 2;
}

LogTail::LogTail(std::string path) : path_(std::move(path))
{
    boost::system::error_code ec;
    const auto size = fs::file_size(path_, ec);
    // A file that is missing yet counts from offset 0, so all of it is read later.
    offset_ = ec ? 0 : static_cast<std::size_t>(size);
}

std::string LogTail::text() const
{
    const std::string all = foundation_test::read_file(path_);
    // A file now shorter than the offset yields empty text.
    return all.size() > offset_ ? all.substr(offset_) : std::string();
}

std::vector<std::string> LogTail::lines() const
{
    return foundation_test::split_lines(text());
}

std::vector<std::string> LogTail::messages(const std::string& level) const
{
    return foundation_test::of_level(foundation_test::log_text_messages(text()), level);
}

std::vector<std::string> tool_calls(const LogTail& calls, const std::string& tool, const std::string& mark)
{
    std::vector<std::string> selected;
    for (const auto& line : calls.lines()) {
        // Tool "lvcreate" turns "lvcreate\t<x>" into "<x>"; the empty default mark matches every
        // line.
        if (line.rfind(tool + "\t", 0) == 0 && line.find(mark) != std::string::npos)
            selected.push_back(line.substr(tool.size() + 1));
    }
    return selected;
}

} // namespace module_test
