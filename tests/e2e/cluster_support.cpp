#include "cluster_support.h"

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace e2e {

namespace {

std::map<std::string, std::string>& info_cache()
{
    static std::map<std::string, std::string> cache;
    return cache;
}

} // namespace

void Cluster::up()
{
    // Set by a caller that already holds the cluster's lock with the
    // environment up (up would wait for that lock).
    if (std::getenv("E2E_CLUSTER_HELD") != nullptr)
        return;
    const RunResult r = run({TQ_STANDIN_CLUSTER, "up", "--program", TQ_MODULE_BINARY}, std::chrono::seconds(280));
    if (r.exit_status != 0)
        throw std::runtime_error("the stand-in cluster did not come up: " + r.err);
}

std::string Cluster::info(const std::string& key)
{
    auto& cache = info_cache();
    if (cache.empty()) {
        const RunResult r = run({TQ_STANDIN_CLUSTER, "info"});
        std::istringstream lines(r.out);
        std::string line;
        while (std::getline(lines, line)) {
            const auto eq = line.find('=');
            if (eq != std::string::npos)
                cache[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return cache[key];
}

std::vector<std::string> Cluster::program_argv(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{TQ_STANDIN_CLUSTER, "run", "--", "/opt/telvinor/bin/tq_module_greenplum"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

RunResult Cluster::run_program(const std::vector<std::string>& args)
{
    return run(program_argv(args), std::chrono::seconds(120));
}

RunResult Cluster::run_shell(const std::string& line)
{
    return run({TQ_STANDIN_CLUSTER, "run", "--", "/bin/sh", "-c", line}, std::chrono::seconds(120));
}

RunResult Cluster::run_gpadmin(const std::string& line)
{
    return run({TQ_STANDIN_CLUSTER, "run", "--", "runuser", "-l", "gpadmin", "-c", line}, std::chrono::seconds(120));
}

std::string Cluster::log_path() { return info("root_mdw") + "/log/tq_module_greenplum.log"; }
std::string Cluster::call_log_path() { return info("call_log"); }
std::string Cluster::remote_log_path() { return info("remote_log"); }

Knob::Knob(std::string name, const std::string& value) : name_(std::move(name))
{
    run({TQ_STANDIN_CLUSTER, "knob", name_, value});
}

Knob::~Knob() { run({TQ_STANDIN_CLUSTER, "knob", name_}); }

LogTail::LogTail(std::string path) : path_(std::move(path))
{
    boost::system::error_code ec;
    const auto size = boost::filesystem::file_size(path_, ec);
    offset_ = ec ? 0 : static_cast<std::size_t>(size);
}

std::string LogTail::text() const
{
    const std::string all = read_file(path_);
    return all.size() > offset_ ? all.substr(offset_) : std::string();
}

std::vector<std::string> LogTail::lines() const
{
    std::vector<std::string> result;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line))
        result.push_back(line);
    return result;
}

std::vector<std::string> LogTail::messages(const std::string& level) const
{
    static const boost::regex stamp(R"(^\[[^\]]*\] )");
    static const boost::regex colour("\x1b\\[[0-9;]*m");
    const std::string prefix = level + ": ";
    std::vector<std::string> result;
    for (std::string line : lines()) {
        line = boost::regex_replace(line, stamp, "");
        line = boost::regex_replace(line, colour, "");
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        if (line.compare(0, prefix.size(), prefix) == 0)
            result.push_back(line.substr(prefix.size()));
    }
    return result;
}

std::string sh_quote(const std::string& value)
{
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::vector<int> processes_mentioning(const std::string& text)
{
    std::vector<int> found;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string cmdline = read_file(it->path().string() + "/cmdline");
        for (char& c : cmdline) {
            if (c == '\0')
                c = ' ';
        }
        if (cmdline.find(text) != std::string::npos && process_exists(std::stoi(name)))
            found.push_back(std::stoi(name));
    }
    return found;
}

std::vector<std::string> tool_calls(const LogTail& calls, const std::string& tool, const std::string& mark)
{
    std::vector<std::string> selected;
    for (const auto& line : calls.lines()) {
        if (line.rfind(tool + "\t", 0) == 0 && line.find(mark) != std::string::npos)
            selected.push_back(line.substr(tool.size() + 1));
    }
    return selected;
}

} // namespace e2e
