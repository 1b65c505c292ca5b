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

std::unique_ptr<TqDestination::TqLogger> make_capture_logger();

namespace {

std::vector<std::string>& captured()
{
    static std::vector<std::string> lines;
    return lines;
}

void erase_all(std::string& text, const std::string& what)
{
    std::string::size_type pos;
    while ((pos = text.find(what)) != std::string::npos)
        text.erase(pos, what.size());
}

class CaptureLogger : public TqDestination::TqLogger {
protected:
    int write_log_impl(const std::string& line) override
    {
        std::string text = line;
        if (!text.empty() && text[0] == '[') {
            const auto end = text.find("] ");
            if (end != std::string::npos)
                text.erase(0, end + 2);
        }
        for (const char* code : {" \x1b[0m", "\x1b[1;31m", "\x1b[1;33m", "\x1b[1;97m"})
            erase_all(text, code);
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        captured().push_back(text);
        return 0;
    }
};

} // namespace

std::unique_ptr<TqDestination::TqLogger> make_capture_logger()
{
    return std::unique_ptr<TqDestination::TqLogger>(new CaptureLogger());
}

std::vector<std::string> log_lines() { return captured(); }
void clear_log() { captured().clear(); }

Scenario::Scenario()
{
    char tmpl[] = "/tmp/tq_one_scenario.XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = made;
    shell("mkdir -p '" + dir_ + "/answers' && : > '" + dir_ + "/calls.log' && : > '" + dir_ + "/commands.log'");
    setenv("TQ_ONE_SCENARIO", dir_.c_str(), 1);
    clear_log();
}

Scenario::~Scenario()
{
    unsetenv("TQ_ONE_SCENARIO");
    shell("rm -rf '" + dir_ + "'");
}

void Scenario::answer(const std::string& call, const std::string& output, int status) const
{
    std::string key = call;
    for (char& c : key) {
        if (c == '/')
            c = '%';
    }
    write_file(dir_ + "/answers/" + key, output);
    const std::string rc = dir_ + "/answers/" + key + ".rc";
    if (status != 0)
        write_file(rc, std::to_string(status));
    else
        unlink(rc.c_str());
}

std::vector<std::string> Scenario::calls() const
{
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir_ + "/calls.log"));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::vector<std::string> Scenario::commands() const
{
    const std::string merged = " 2>&1";
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir_ + "/commands.log"));
    std::string line;
    while (std::getline(in, line, '\0')) {
        if (line.size() >= merged.size() && line.compare(line.size() - merged.size(), merged.size(), merged) == 0)
            line.erase(line.size() - merged.size());
        lines.push_back(line);
    }
    return lines;
}

std::string Scenario::path(const std::string& name) const { return dir_ + "/" + name; }

std::string fixture(const std::string& name, const std::vector<std::pair<std::string, std::string>>& values)
{
    std::string text = read_file(std::string(TQ_ONE_TEST_DATA) + "/" + name);
    for (const auto& [key, value] : values) {
        const std::string marker = "@" + key + "@";
        std::string::size_type pos = 0;
        while ((pos = text.find(marker, pos)) != std::string::npos) {
            text.replace(pos, marker.size(), value);
            pos += value.size();
        }
    }
    return text;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

int shell(const std::string& command, std::string* output)
{
    std::string collected;
    const int rc = tq_utils_common::execute_command(command, collected);
    if (output != nullptr)
        *output = collected;
    return rc;
}

std::string md5sum_of(const std::string& path)
{
    std::string out;
    shell("/usr/bin/md5sum '" + path + "' | cut -d' ' -f1", &out);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string canonical_xml(const std::string& xml)
{
    xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr)
        return "not XML: " + xml;
    xmlChar* mem = nullptr;
    int size = 0;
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
    if (!listing && getenv("TQ_ONE_STANDIN_BIN") == nullptr) {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0)
            return 2;
        self[n] = '\0';
        std::vector<char*> args;
        std::string script = std::string(TQ_ONE_STANDIN_DIR) + "/enter.sh";
        args.push_back(const_cast<char*>("/bin/bash"));
        args.push_back(script.data());
        args.push_back(self);
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execv("/bin/bash", args.data());
        perror("execv enter.sh");
        return 2;
    }
    ::testing::InitGoogleMock(&argc, argv);
    TqLogStream::read_config_ = false;
    TqLogStream::set_default_loggers(one_test::make_capture_logger());
    return RUN_ALL_TESTS();
}
