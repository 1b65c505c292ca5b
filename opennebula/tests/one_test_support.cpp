/*
 * Builds the per-test scenario folder that the test tools read their answers from and record their
 * calls into, and reads those records back for assertions. A Scenario creates answers/, empties
 * calls.log and commands.log, and exports the folder through TQ_ONE_SCENARIO until it is
 * destroyed. answer writes one file per call key, while calls and commands parse the two logs.
 * main re-executes the binary through enter.sh unless TQ_ONE_STANDIN_BIN is set or tests are only
 * being listed, then captures the Info-level log for the whole run so log_lines and clear_log have
 * something to read.
 */
#include "one_test_support.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "foundation/tq_logger.h"
#include "foundation/tq_utils_common.h"

namespace one_test {

namespace {

// The log of the whole run, at the Info levels; main keeps it.
foundation_test::LogCapture* run_log = nullptr;

} // namespace

// Before main sets run_log, or after it resets it, this returns an empty list instead of
// dereferencing null.
std::vector<std::string> log_lines() { return run_log != nullptr ? run_log->entries() : std::vector<std::string>{}; }

void clear_log()
{
    if (run_log != nullptr)
        run_log->clear();
}

Scenario::Scenario()
{
    // ': >' truncates each log to empty, so calls() and commands() start with no entries for this
    // Scenario.
    shell("mkdir -p '" + dir() + "/answers' && : > '" + dir() + "/calls.log' && : > '" + dir() + "/commands.log'");
    // The third argument 1 overwrites any earlier value; the destructor unsets the variable
    // entirely rather than restoring it.
    setenv("TQ_ONE_SCENARIO", dir().c_str(), 1);
    // Without this, log lines from earlier tests would show up in this test's log_lines() checks.
    clear_log();
}

Scenario::~Scenario()
{
    unsetenv("TQ_ONE_SCENARIO");
}

void Scenario::answer(const std::string& call, const std::string& output, int status) const
{
    // Slashes become '%' so a call that names a path maps to a single file inside answers/, e.g.
    // 'cat /a/b' is stored as 'cat %a%b'.
    std::string key = call;
    for (char& c : key) {
        if (c == '/')
            c = '%';
    }
    write_file(dir() + "/answers/" + key, output);
    const std::string rc = dir() + "/answers/" + key + ".rc";
    // A zero status deletes any .rc file left from an earlier answer, so re-answering a call with
    // status 0 clears a failing status.
    if (status != 0)
        write_file(rc, std::to_string(status));
    else
        unlink(rc.c_str());
}

std::vector<std::string> Scenario::calls() const
{
    return split_lines(read_file(dir() + "/calls.log"));
}

std::vector<std::string> Scenario::commands() const
{
    const std::string merged = " 2>&1";
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir() + "/commands.log"));
    std::string line;
    // Entries in commands.log are separated by NUL bytes rather than newlines, so a command line
    // that contains newlines stays in one entry.
    while (std::getline(in, line, '\0')) {
        // Only a trailing ' 2>&1' is removed; the same text elsewhere in the line is kept.
        if (line.size() >= merged.size() && line.compare(line.size() - merged.size(), merged.size(), merged) == 0)
            line.erase(line.size() - merged.size());
        lines.push_back(line);
    }
    return lines;
}

std::string Scenario::path(const std::string& name) const { return dir() + "/" + name; }

std::string fixture(const std::string& name, const std::vector<std::pair<std::string, std::string>>& values)
{
    std::string text = read_file(std::string(TQ_ONE_TEST_DATA) + "/" + name);
    for (const auto& [key, value] : values) {
        const std::string marker = "@" + key + "@";
        std::string::size_type pos = 0;
        // Searching on from the end of the inserted value keeps a value that contains its own
        // marker from being replaced again and looping forever; keys are applied in order, so a
        // later key can match text an earlier value inserted.
        while ((pos = text.find(marker, pos)) != std::string::npos) {
            text.replace(pos, marker.size(), value);
            pos += value.size();
        }
    }
    return text;
}

std::string md5sum_of(const std::string& path)
{
    std::string out;
    // cut keeps only the first space-separated field of md5sum's output, the digest; the trailing
    // newline is stripped below.
    shell("/usr/bin/md5sum '" + path + "' | cut -d' ' -f1", &out);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string canonical_xml(const std::string& xml)
{
    // NOBLANKS drops whitespace-only text nodes, so documents that differ only in indentation dump
    // identically; NOERROR and NOWARNING keep libxml2 quiet on bad input.
    xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // Unparseable input is returned with a prefix instead of failing, so an equality check still
    // fails and shows the text.
    if (doc == nullptr)
        return "not XML: " + xml;
    xmlChar* mem = nullptr;
    int size = 0;
    // Format flag 1 reindents the dump; the buffer belongs to libxml2 and is released with xmlFree
    // once it has been copied.
    xmlDocDumpFormatMemory(doc, &mem, &size, 1);
    std::string text(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
    xmlFree(mem);
    xmlFreeDoc(doc);
    return text;
}

std::string node_name() { return tq_utils_common::get_nodename(); }

} // namespace one_test

// The tests run inside the stand-in mount namespace (enter.sh); the binary
// re-executes itself there when started from outside.
int main(int argc, char** argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::string(argv[i]).rfind("--gtest_list_tests", 0) == 0;
    // Without TQ_ONE_STANDIN_BIN the binary reruns itself as 'bash enter.sh <self> <args...>'.
    if (!listing && getenv("TQ_ONE_STANDIN_BIN") == nullptr) {
        std::string self = foundation_test::self_exe();
        if (self.empty())
            return 2;
        std::vector<char*> args;
        std::string script = std::string(TQ_ONE_STANDIN_DIR) + "/enter.sh";
        args.push_back(const_cast<char*>("/bin/bash"));
        args.push_back(script.data());
        args.push_back(self.data());
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        // execv returns only on failure; exit status 2 keeps a setup failure apart from test
        // failures.
        execv("/bin/bash", args.data());
        perror("execv enter.sh");
        return 2;
    }
    ::testing::InitGoogleMock(&argc, argv);
    // run_log is reset before this capture goes out of scope, so log_lines never reads a destroyed
    // object.
    foundation_test::LogCapture log(TqLogLvl::InfoMask);
    one_test::run_log = &log;
    const int status = RUN_ALL_TESTS();
    one_test::run_log = nullptr;
    return status;
}
