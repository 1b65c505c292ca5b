#include "foundation/tq_logger.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/filesystem.hpp>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iomanip>
#include <map>
#include <regex>
#include <set>

#include "foundation/tests/test_support.h"

using foundation_test::read_file;
using foundation_test::self_exe;
using foundation_test::ScratchDir;
using foundation_test::write_file;

namespace {

const std::string kErr = "\x1b[1;31m";
const std::string kWarn = "\x1b[1;33m";
const std::string kDebug = "\x1b[1;97m";
const std::string kReset = " \x1b[0m";

const std::string kDefaultSettings =
    "#Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4\n"
    "log_level Info\n"
    "#Maximum size of log file in Mb\n"
    "log_file_max_size 1\n"
    "#Number of stored log file rotations, log file itself is not included\n"
    "log_file_max_rotate 10\n";

const std::string kAbsentWarning =
    "Warning: TqLogStream config file is absent: Can't open file '/opt/telvinor/etc/tq_logger.config'\n";

// Every time stamp becomes "[T] ", after checking its form.
std::string stamps_replaced(const std::string& text)
{
    static const std::regex stamp(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] )");
    return std::regex_replace(text, stamp, "[T] ");
}

// A destination that records what it is handed, under a name.
std::vector<std::pair<std::string, std::string>> g_received;

class Capture : public TqDestination::TqLogger {
public:
    explicit Capture(std::string name) : name_(std::move(name)) {}

protected:
    int write_log_impl(const std::string& line) override
    {
        g_received.emplace_back(name_, line);
        return 0;
    }

private:
    std::string name_;
};

std::unique_ptr<TqDestination::TqLogger> capture(const std::string& name) { return std::make_unique<Capture>(name); }

class LogStreamTest : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset()
    {
        g_received.clear();
        TqLogStream::default_loggers_.clear();
        TqLogStream::log_level_mask_default_loggers_.clear();
        TqLogStream::global_log_level_ = TqLogLvl::InfoMask;
        TqLogStream::m_logging_enabled = true;
        TqLogStream::tag_.clear();
    }
    static std::vector<std::string> names()
    {
        std::vector<std::string> result;
        for (const auto& r : g_received)
            result.push_back(r.first);
        return result;
    }
};

struct ScenarioResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs one scenario of this binary in a process of its own, where /opt is
// scratch/opt (so the settings are read afresh and the real root is untouched).
ScenarioResult run_scenario(const ScratchDir& scratch, const std::string& name)
{
    const std::string command = std::string("'") + TQ_PRIVATE_ROOT + "' '" + scratch.path() + "' '" + self_exe() +
                                "' --scenario " + name + " >'" + (scratch / "out") + "' 2>'" + (scratch / "err") + "'";
    ScenarioResult result;
    const int rc = std::system(command.c_str());
    result.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    result.out = read_file(scratch / "out");
    result.err = read_file(scratch / "err");
    return result;
}

std::string opt_root(const ScratchDir& scratch) { return scratch / "opt/telvinor"; }

void prepare_root(const ScratchDir& scratch)
{
    boost::filesystem::create_directories(opt_root(scratch) + "/etc");
    boost::filesystem::create_directories(opt_root(scratch) + "/log");
}

std::string rotated_suffix(std::time_t when)
{
    std::tm t{};
    localtime_r(&when, &t);
    char buf[64];
    std::snprintf(buf, sizeof buf, ".%d-%d-%dH%d-%d-%d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                  t.tm_sec);
    return buf;
}

// Rotated files of a log file: name -> content.
std::map<std::string, std::string> rotated_files(const std::string& dir, const std::string& base)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : boost::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(base + ".", 0) == 0 && name != base)
            files[name] = read_file(entry.path().string());
    }
    return files;
}

// The contents of the rotated log files, in the order of the times in their names.
std::vector<std::string> rotated_by_name(const std::string& dir)
{
    std::vector<std::pair<std::array<long, 6>, std::string>> by_name;
    for (const auto& f : rotated_files(dir, "tq_module_greenplum.log")) {
        std::array<long, 6> stamp{};
        const int read = std::sscanf(f.first.c_str(), "tq_module_greenplum.log.%ld-%ld-%ldH%ld-%ld-%ld", &stamp[0],
                                     &stamp[1], &stamp[2], &stamp[3], &stamp[4], &stamp[5]);
        EXPECT_EQ(read, 6) << f.first;
        by_name.emplace_back(stamp, stamps_replaced(f.second));
    }
    std::sort(by_name.begin(), by_name.end());
    std::vector<std::string> contents;
    for (const auto& f : by_name)
        contents.push_back(f.second);
    return contents;
}

// ---- scenarios, each run in its own process ----

const std::string kLog = "/opt/telvinor/log/tq_module_greenplum.log";

void main_setup()
{
    TqLogStream::set_default_loggers(TqDestination::File(kLog), TqDestination::Stdout());
    TqLogStream::set_log_level_logger(TqLogLvl::Error, TqDestination::File(kLog), TqDestination::Stderr());
    TqLogStream::set_log_level_logger(TqLogLvl::Warning, TqDestination::File(kLog));
}

void print_settings()
{
    TqLogStream::m_logging_enabled = false;
    { TqLogStream(TqLogLvl::Info) << "not written"; }
    std::cout << std::hex << "mask=" << TqLogStream::global_log_level_ << std::dec
              << " size=" << TqDestination::FileLogger::max_size()
              << " rotate=" << TqDestination::FileLogger::max_rotate() << '\n';
}

const std::map<std::string, std::function<int()>> kScenarios = {
    {"main_setup",
     [] {
         main_setup();
         TqLogStream(TqLogLvl::Error) << "sig(const string&)" << ": copy failed:\n\n   disk full" << std::endl;
         TqLogStream(TqLogLvl::Warning) << "careful";
         TqLogStream(TqLogLvl::Info) << "two  blanks\tand tab" << std::endl;
         TqLogStream(TqLogLvl::Debug) << "hidden" << std::endl;
         return 0;
     }},
    {"no_routing",
     [] {
         TqLogStream(TqLogLvl::Info) << "plain" << std::endl;
         return 0;
     }},
    {"settings", [] {
         print_settings();
         return 0;
     }},
    {"debug_level",
     [] {
         main_setup();
         TqLogStream(TqLogLvl::Debug) << "shown" << std::endl;
         TqLogStream(TqLogLvl::Debug1) << "not shown" << std::endl;
         return 0;
     }},
    {"rotate_six",
     [] {
         std::cout << std::time(nullptr) << '\n';
         for (int i = 1; i <= 6; ++i)
             TqLogStream(TqLogLvl::Info, TqDestination::File(kLog)) << "line " << i << std::endl;
         std::cout << std::time(nullptr) << '\n';
         return 0;
     }},
    {"rotate_eight",
     [] {
         for (int i = 1; i <= 8; ++i)
             TqLogStream(TqLogLvl::Info, TqDestination::File(kLog)) << "line " << i << std::endl;
         return 0;
     }},
    {"burst",
     [] {
         for (int i = 1; i <= 4000; ++i)
             TqLogStream(TqLogLvl::Info, TqDestination::File(kLog)) << "line " << i << std::endl;
         return 0;
     }},
    {"size_limit",
     [] {
         TqLogStream::set_default_loggers(TqDestination::File(kLog));
         TqLogStream(TqLogLvl::Info) << "first" << std::endl;
         std::cout << "after first: " << boost::filesystem::file_size(kLog) << '\n';
         TqLogStream(TqLogLvl::Info) << "second" << std::endl;
         return 0;
     }},
    {"prune",
     [] {
         TqLogStream(TqLogLvl::Info, TqDestination::File(kLog)) << "new" << std::endl;
         return 0;
     }},
    {"prune_special_name",
     [] {
         TqLogStream(TqLogLvl::Info, TqDestination::File("/opt/telvinor/log/a+b(1).log")) << "new" << std::endl;
         return 0;
     }},
    {"hammer",
     [] {
         for (int i = 0; i < 40; ++i)
             TqLogStream(TqLogLvl::Info, TqDestination::File(kLog)) << getpid() << " line " << i << std::endl;
         return 0;
     }},
    {"no_etc",
     [] {
         boost::filesystem::remove_all("/opt/telvinor/etc");
         TqLogStream(TqLogLvl::Info) << "plain" << std::endl;
         return 0;
     }},
    {"read_once",
     [] {
         TqLogStream(TqLogLvl::Info) << "first" << std::endl;
         write_file("/opt/telvinor/etc/tq_logger.config",
                    "log_level Debug\nlog_file_max_size 1\nlog_file_max_rotate 10\n");
         TqLogStream(TqLogLvl::Debug) << "not read again" << std::endl;
         TqLogStream(TqLogLvl::Info) << "second" << std::endl;
         return 0;
     }},
    {"unwritable",
     [] {
         TqLogStream(TqLogLvl::Info, TqDestination::File("/opt/telvinor/missing/x.log"), TqDestination::Stdout())
             << "still here" << std::endl;
         return 0;
     }},
};

} // namespace

// ---- level functions ----

// Guards against a wrong name table (masks sharing a value with a level must not replace its name).
TEST(LogLevels, NameTable)
{
    EXPECT_EQ(TqLogLvl::log_levels_info_.size(), 22u);
    const std::vector<std::pair<unsigned, std::string>> names = {
        {0x1, "Error"},    {0x2, "Warning"},      {0x4, "Info"},       {0x8, "Debug"},
        {0x80, "Debug4"},  {0x800, "FuncAny"},    {0x20000, "SqlReq"}, {0x3, "WarningMask"},
        {0xF, "DebugMask"}, {0xF00, "FuncAll"},   {0x0, "Unknown"},    {0x5, "Unknown"},
        {0x1000, "Unknown"},
    };
    for (const auto& n : names)
        EXPECT_EQ(TqLogLvl::to_string(static_cast<TqLogLvl::Level>(n.first)), n.second) << n.first;
}

// Guards against case-insensitive or masked lookups changing what a settings file selects.
TEST(LogLevels, FromStringIsExact)
{
    unsigned out = 99;
    EXPECT_TRUE(TqLogLvl::from_string("Info", out));
    EXPECT_EQ(out, 4u);
    EXPECT_TRUE(TqLogLvl::from_string("InfoMask", out));
    EXPECT_EQ(out, 7u);
    out = 99;
    for (const std::string bad : {"info", "ErrorMask", " Info", ""})
        EXPECT_FALSE(TqLogLvl::from_string(bad, out)) << bad;
    EXPECT_EQ(out, 99u);
    TqLogLvl::Level level = TqLogLvl::Info;
    EXPECT_TRUE(TqLogLvl::from_string("Debug2", level));
    EXPECT_EQ(level, TqLogLvl::Debug2);
}

// Guards against a level selecting the wrong mask.
TEST(LogLevels, GetMask)
{
    const std::vector<std::pair<unsigned, unsigned>> cases = {
        {0x1, 0x1},     {0x2, 0x3},   {0x4, 0x7},   {0x8, 0xF},         {0x20, 0x3F},       {0x80, 0xFF},
        {0x100, 0xF00}, {0x800, 0xF00}, {0x10000, 0x10000}, {0x20000, 0x20000}, {0x7, 0x7}, {0x5, 0x5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TqLogLvl::get_mask(static_cast<TqLogLvl::Level>(c.first)), c.second) << c.first;
}

// ---- line bytes and routing, in this process (settings are never read here) ----

// Guards against wrong line bytes: colour codes, whitespace collapsing, NUL cut, inserters.
TEST_F(LogStreamTest, LineBytes)
{
    TqLogStream::global_log_level_ = TqLogLvl::DebugMask;
    TqLogStream::set_default_loggers(capture("d"));
    TqLogStream(TqLogLvl::Info) << "  keep   this\n\n" << std::endl;
    TqLogStream(TqLogLvl::Info) << "no newline";
    TqLogStream(TqLogLvl::Error) << "S: copy failed:" << "\n\n   disk full" << std::endl;
    TqLogStream(TqLogLvl::Warning) << "w \t x";
    TqLogStream(TqLogLvl::Debug) << "d" << std::endl;
    TqLogStream(TqLogLvl::Info) << std::string("cut\0here", 8) << '|' << 5 << ' ' << 7u << ' ' << 9ul << ' '
                                << std::hex << 255 << ' ' << boost::filesystem::path("/a b/\"c\"") << ' '
                                << std::quoted(std::string("q")) << std::endl;
    const std::vector<std::string> expected = {
        "[T] Info:   keep   this\n\n\n",
        "[T] Info: no newline",
        "[T] " + kErr + "Error: S: copy failed:" + kReset + "\n" + kErr + "disk full" + kReset + "\n",
        "[T] " + kWarn + "Warning: w x" + kReset + "\n",
        "[T] " + kDebug + "Debug: d" + kReset + "\n",
        "[T] Info: cut|5 7 9 ff \"/a b/&\"c&\"\" \"q\"\n",
    };
    ASSERT_EQ(g_received.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(stamps_replaced(g_received[i].second), expected[i]) << i;
}

// Guards against the tag being lost or placed after the level name.
TEST_F(LogStreamTest, TagComesFirst)
{
    TqLogStream::tag_ = "greenplum";
    TqLogStream::set_default_loggers(capture("d"));
    TqLogStream(TqLogLvl::Info) << "x" << std::endl;
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(stamps_replaced(g_received[0].second), "[T] greenplum[" + std::to_string(getpid()) + "] Info: x\n");
}

// Guards against messages reaching the wrong destinations (errors must reach stderr, warnings only the file).
TEST_F(LogStreamTest, RoutingByLevelAndMask)
{
    struct Case {
        TqLogLvl::Level level;
        std::vector<std::string> expected;
    };
    TqLogStream::global_log_level_ = 0xFFFFFFFF;
    TqLogStream::set_default_loggers(capture("file1"), capture("out"));
    TqLogStream::set_log_level_logger(TqLogLvl::Error, capture("file2"), capture("err"));
    TqLogStream::set_log_level_logger(TqLogLvl::Warning, capture("file3"));
    const std::vector<Case> main_setup_cases = {
        {TqLogLvl::Error, {"file2", "err"}},
        {TqLogLvl::Warning, {"file3"}},
        {TqLogLvl::Info, {"file1", "out"}},
        {TqLogLvl::Debug, {"file1", "out"}},
        {TqLogLvl::SqlReq, {"file1", "out"}},
    };
    for (const auto& c : main_setup_cases) {
        g_received.clear();
        TqLogStream(c.level) << "m" << std::endl;
        EXPECT_EQ(names(), c.expected) << TqLogLvl::to_string(c.level);
    }

    // A level reaches every key it shares a bit with, in key order.
    TqLogStream::set_log_level_logger(static_cast<TqLogLvl::Level>(TqLogLvl::WarningMask), capture("mask3"));
    g_received.clear();
    TqLogStream(TqLogLvl::Error) << "m";
    EXPECT_EQ(names(), (std::vector<std::string>{"file2", "err", "mask3"}));
    g_received.clear();
    TqLogStream(TqLogLvl::Warning) << "m";
    EXPECT_EQ(names(), (std::vector<std::string>{"file3", "mask3"}));

    // Replacing a key's list; an empty first match means the defaults.
    TqLogStream::set_log_level_logger(TqLogLvl::Error);
    g_received.clear();
    TqLogStream(TqLogLvl::Error) << "m";
    EXPECT_EQ(names(), (std::vector<std::string>{"file1", "out"}));

    // Loggers given to the stream win over every table.
    g_received.clear();
    TqLogStream(TqLogLvl::Warning, capture("own1"), capture("own2")) << "m";
    EXPECT_EQ(names(), (std::vector<std::string>{"own1", "own2"}));
}

// Guards against masked or disabled messages being written anyway.
TEST_F(LogStreamTest, MaskAndSwitch)
{
    TqLogStream::set_default_loggers(capture("d"));
    TqLogStream(TqLogLvl::Debug) << "masked" << std::endl;
    TqLogStream::m_logging_enabled = false;
    TqLogStream(TqLogLvl::Error) << "disabled" << std::endl;
    TqLogStream::m_logging_enabled = true;
    TqLogStream::global_log_level_ = TqLogLvl::Measure;
    TqLogStream(TqLogLvl::Error) << "masked" << std::endl;
    TqLogStream(TqLogLvl::Measure) << "measured" << std::endl;
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(stamps_replaced(g_received[0].second), "[T] Measure: measured\n");
}

// ---- scenarios with the fixed settings path, each in its own process ----

// Guards against main's set-up routing wrongly, or the missing settings file not being rewritten.
TEST(LoggerScenario, MainSetupRoutesToFileStdoutAndStderr)
{
    ScratchDir scratch;
    const auto r = run_scenario(scratch, "main_setup");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string error_line =
        "[T] " + kErr + "Error: sig(const string&): copy failed:" + kReset + "\n" + kErr + "disk full" + kReset + "\n";
    const std::string warning_line = "[T] " + kWarn + "Warning: careful" + kReset + "\n";
    const std::string info_line = "[T] Info: two  blanks\tand tab\n";
    EXPECT_EQ(stamps_replaced(r.err), kAbsentWarning + error_line);
    EXPECT_EQ(stamps_replaced(r.out), info_line);
    EXPECT_EQ(stamps_replaced(read_file(opt_root(scratch) + "/log/tq_module_greenplum.log")),
              error_line + warning_line + info_line);
    EXPECT_EQ(read_file(opt_root(scratch) + "/etc/tq_logger.config"), kDefaultSettings);
}

// Guards against a message being lost when no destination was set up.
TEST(LoggerScenario, NoRoutingMeansStandardOutput)
{
    ScratchDir scratch;
    const auto r = run_scenario(scratch, "no_routing");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(stamps_replaced(r.out), "[T] Info: plain\n");
    EXPECT_EQ(r.err, kAbsentWarning);
}

// Guards against wrong reading of the settings file: warnings, masks, numbers, and the rewrite with defaults.
TEST(LoggerScenario, SettingsFile)
{
    struct Case {
        std::string content;  // "" = no file
        std::string err;
        std::string out;
        bool rewritten;
    };
    const std::vector<Case> cases = {
        {"", kAbsentWarning, "mask=7 size=1048576 rotate=10\n", true},
        {"log_level Debug\n", "Warning: TqLogStream config variable is absent: log_file_max_size\n",
         "mask=7 size=1048576 rotate=10\n", true},
        {"log_level Debug\nlog_file_max_size 3\n",
         "Warning: TqLogStream config variable is absent: log_file_max_rotate\n", "mask=7 size=1048576 rotate=10\n",
         true},
        {"log_file_max_size 2\nlog_file_max_rotate 2\n",
         "Warning: TqLogStream config variable is absent: log_level\n", "mask=7 size=1048576 rotate=10\n", true},
        {"log_level Debug\nlog_file_max_size 5MB\nlog_file_max_rotate x\n", "", "mask=f size=5242880 rotate=0\n", false},
        {"log_level debug\nlog_file_max_size 1\nlog_file_max_rotate 10\n", "", "mask=7 size=1048576 rotate=10\n", false},
        {"log_level   Warning  \nlog_file_max_size  2\nlog_file_max_rotate 3\n", "", "mask=3 size=2097152 rotate=3\n",
         false},
        {"log_level InfoMask\nlog_file_max_size 1\nlog_file_max_rotate 1\n", "", "mask=7 size=1048576 rotate=1\n", false},
        {"log_level FuncBase\nlog_file_max_size 0\nlog_file_max_rotate 1\n", "", "mask=f00 size=0 rotate=1\n", false},
        {"log_level Measure\nlog_file_max_size 1\nlog_file_max_rotate 1\n", "", "mask=10000 size=1048576 rotate=1\n",
         false},
        // 2^44 MiB is 2^64 bytes: it must not wrap around to 0.
        {"log_level Info\nlog_file_max_size 17592186044416\nlog_file_max_rotate 1\n", "",
         "mask=7 size=18446744073709551615 rotate=1\n", false},
    };
    for (const auto& c : cases) {
        ScratchDir scratch;
        prepare_root(scratch);
        const std::string settings = opt_root(scratch) + "/etc/tq_logger.config";
        if (!c.content.empty())
            write_file(settings, c.content);
        const auto r = run_scenario(scratch, "settings");
        EXPECT_EQ(r.status, 0) << c.content;
        EXPECT_EQ(r.err, c.err) << c.content;
        EXPECT_EQ(r.out, c.out) << c.content;
        EXPECT_EQ(read_file(settings), c.rewritten ? kDefaultSettings : c.content) << c.content;
    }
}

// Guards against a settings file that cannot be rewritten making noise or costing the line, and
// against the settings being read again after the first message.
TEST(LoggerScenario, SettingsReadOnceAndRewriteFailureIsSilent)
{
    struct Case {
        std::string scenario;
        std::string out;
    };
    for (const Case& c : {Case{"no_etc", "[T] Info: plain\n"}, Case{"read_once", "[T] Info: first\n[T] Info: second\n"}}) {
        ScratchDir scratch;
        const auto r = run_scenario(scratch, c.scenario);
        EXPECT_EQ(r.status, 0) << c.scenario;
        EXPECT_EQ(r.err, kAbsentWarning) << c.scenario;
        EXPECT_EQ(stamps_replaced(r.out), c.out) << c.scenario;
    }
}

// Guards against the Debug level not being written when the settings ask for it.
TEST(LoggerScenario, DebugLevelFromSettings)
{
    ScratchDir scratch;
    prepare_root(scratch);
    write_file(opt_root(scratch) + "/etc/tq_logger.config", "log_level Debug\nlog_file_max_size 1\nlog_file_max_rotate 10\n");
    const auto r = run_scenario(scratch, "debug_level");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(stamps_replaced(r.out), "[T] " + kDebug + "Debug: shown" + kReset + "\n");
    EXPECT_EQ(r.err, "");
}

// Guards against rotations in the same second overwriting each other, and against wrong names or pruning.
TEST(LoggerScenario, RotationsInOneSecondKeepEveryLine)
{
    ScratchDir scratch;
    prepare_root(scratch);
    write_file(opt_root(scratch) + "/etc/tq_logger.config", "log_level Info\nlog_file_max_size 0\nlog_file_max_rotate 3\n");
    const auto r = run_scenario(scratch, "rotate_six");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::time_t before = std::stol(r.out);
    const std::time_t after = std::stol(r.out.substr(r.out.find('\n') + 1));
    const std::string dir = opt_root(scratch) + "/log";
    EXPECT_EQ(stamps_replaced(read_file(dir + "/tq_module_greenplum.log")), "[T] Info: line 6\n");

    // Five rotations, three kept: the lines 3, 4 and 5, each under a name of
    // its own within the run's seconds.
    const auto rotated = rotated_files(dir, "tq_module_greenplum.log");
    std::set<std::string> allowed;
    for (std::time_t t = before; t <= after + 5; ++t)
        allowed.insert("tq_module_greenplum.log" + rotated_suffix(t));
    std::multiset<std::string> contents;
    for (const auto& f : rotated) {
        EXPECT_EQ(allowed.count(f.first), 1u) << f.first;
        contents.insert(stamps_replaced(f.second));
    }
    EXPECT_EQ(contents, (std::multiset<std::string>{"[T] Info: line 3\n", "[T] Info: line 4\n", "[T] Info: line 5\n"}));
}

// Runs a scenario that rotates before every line and keeps three rotated
// files; then the live file holds `live`, and the rotated ones, in the
// order of their names (the order they were rotated in), hold `rotated`.
static void expect_three_kept(const char* scenario, const std::string& live, const std::vector<std::string>& rotated)
{
    ScratchDir scratch;
    prepare_root(scratch);
    write_file(opt_root(scratch) + "/etc/tq_logger.config", "log_level Info\nlog_file_max_size 0\nlog_file_max_rotate 3\n");
    const auto r = run_scenario(scratch, scenario);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string dir = opt_root(scratch) + "/log";
    EXPECT_EQ(stamps_replaced(read_file(dir + "/tq_module_greenplum.log")), live);
    EXPECT_EQ(rotated_by_name(dir), rotated);
}

// Guards against pruning by the time in the names when several rotations share a second: a name freed by
// pruning and taken again made a newer file look older, so older files were kept and newer ones deleted.
TEST(LoggerScenario, PruningKeepsTheLastRotated)
{
    expect_three_kept("rotate_eight", "[T] Info: line 8\n",
                      {"[T] Info: line 5\n", "[T] Info: line 6\n", "[T] Info: line 7\n"});
}

// Guards against a burst of rotations (more than an hour has seconds) pruning its newest rotated files.
TEST(LoggerScenario, BurstKeepsItsNewestRotated)
{
    expect_three_kept("burst", "[T] Info: line 4000\n",
                      {"[T] Info: line 3997\n", "[T] Info: line 3998\n", "[T] Info: line 3999\n"});
}

// Guards against rotations named "latest rotated name + 1 s" instead of the clock after the clock went back.
TEST(LoggerScenario, RotatedNameFollowsTheClock)
{
    struct Case {
        std::string name;
        std::vector<std::time_t> names_from_now;  // rotated files already there, named now + each offset
        std::time_t written_from_now;             // and last written then
        std::time_t expected_from_now;            // the new name, from the second of the run
    };
    const std::vector<Case> cases = {
        {"names ahead, written an hour ago", {1200, 1201, 1202}, -3600, 0},
        {"names and times ahead", {1200, 1201, 1202}, 1202, 0},
        {"the name of the second taken", {-2, -1, 0, 1, 2, 3, 4, 5}, -3600, 6},
    };
    for (const auto& c : cases) {
        ScratchDir scratch;
        prepare_root(scratch);
        write_file(opt_root(scratch) + "/etc/tq_logger.config",
                   "log_level Info\nlog_file_max_size 0\nlog_file_max_rotate 10\n");
        const std::string dir = opt_root(scratch) + "/log";
        const std::string base = dir + "/tq_module_greenplum.log";
        write_file(base, "live\n");
        const std::time_t start = std::time(nullptr);
        std::set<std::string> expected_left = {"tq_module_greenplum.log"};
        for (const std::time_t offset : c.names_from_now) {
            const std::string name = "tq_module_greenplum.log" + rotated_suffix(start + offset);
            write_file(dir + "/" + name, "old");
            struct utimbuf times = {start + c.written_from_now, start + c.written_from_now};
            utime((dir + "/" + name).c_str(), &times);
            expected_left.insert(name);
        }
        const auto r = run_scenario(scratch, "prune");
        const std::time_t end = std::time(nullptr);
        ASSERT_EQ(r.status, 0) << c.name << r.err;
        // The new name is the one expected for some second of the run.
        std::string rotated_now;
        for (const auto& f : rotated_files(dir, "tq_module_greenplum.log")) {
            if (f.second == "live\n")
                rotated_now = f.first;
        }
        std::set<std::string> allowed;
        for (std::time_t t = start; t <= end; ++t)
            allowed.insert("tq_module_greenplum.log" + rotated_suffix(t + c.expected_from_now));
        EXPECT_EQ(allowed.count(rotated_now), 1u) << c.name << ": " << rotated_now;
        std::set<std::string> left;
        for (const auto& entry : boost::filesystem::directory_iterator(dir))
            left.insert(entry.path().filename().string());
        expected_left.insert(rotated_now);
        EXPECT_EQ(left, expected_left) << c.name;
    }
}

// Guards against two processes sharing one log file losing lines to each other's rotations.
TEST(LoggerScenario, TwoProcessesRotatingOneFileLoseNothing)
{
    ScratchDir scratch;
    prepare_root(scratch);
    write_file(opt_root(scratch) + "/etc/tq_logger.config", "log_level Info\nlog_file_max_size 0\nlog_file_max_rotate 1000\n");
    const std::string command = std::string("'") + TQ_PRIVATE_ROOT + "' '" + scratch.path() + "' /bin/sh -c '\"$0\" --scenario hammer & \"$0\" --scenario hammer; wait' '" + self_exe() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string dir = opt_root(scratch) + "/log";
    std::string all = read_file(dir + "/tq_module_greenplum.log");
    for (const auto& f : rotated_files(dir, "tq_module_greenplum.log"))
        all += f.second;
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 80);
}

// Guards against an off-by-one at the size limit: exactly the limit is kept, one byte more rotates.
TEST(LoggerScenario, RotatesOnlyAboveTheLimit)
{
    ScratchDir scratch;
    prepare_root(scratch);
    write_file(opt_root(scratch) + "/etc/tq_logger.config", kDefaultSettings);
    const std::string log = opt_root(scratch) + "/log/tq_module_greenplum.log";
    write_file(log, std::string(1048576, 'x'));
    const std::time_t before = std::time(nullptr);
    const auto r = run_scenario(scratch, "size_limit");
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t first_len = std::string("[2024-03-07 14:05:09] Info: first\n").size();
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "after first: " + std::to_string(1048576 + first_len) + "\n");
    const auto rotated = rotated_files(opt_root(scratch) + "/log", "tq_module_greenplum.log");
    ASSERT_EQ(rotated.size(), 1u);
    EXPECT_EQ(rotated.begin()->second.size(), 1048576 + first_len);
    bool name_of_the_second = false;
    for (std::time_t t = before; t <= after; ++t)
        name_of_the_second |= rotated.begin()->first == "tq_module_greenplum.log" + rotated_suffix(t);
    EXPECT_TRUE(name_of_the_second) << rotated.begin()->first;
    EXPECT_EQ(stamps_replaced(read_file(log)), "[T] Info: second\n");
}

// Guards against pruning the wrong files: only the oldest rotated regular files go; look-alike names stay.
TEST(LoggerScenario, PruningKeepsTheNewest)
{
    ScratchDir scratch;
    prepare_root(scratch);
    write_file(opt_root(scratch) + "/etc/tq_logger.config", "log_level Info\nlog_file_max_size 0\nlog_file_max_rotate 3\n");
    const std::string dir = opt_root(scratch) + "/log";
    const std::string base = dir + "/tq_module_greenplum.log";
    write_file(base, "live\n");
    for (int i = 0; i < 5; ++i) {
        const std::string name = base + ".2020-1-1H0-0-" + std::to_string(i);
        write_file(name, "old " + std::to_string(i));
        struct utimbuf times = {1577836800 + i, 1577836800 + i};
        utime(name.c_str(), &times);
    }
    // Would match if '.' matched any character.
    write_file(dir + "/tq_module_greenplumXlog.2020-1-1H0-0-0", "decoy");
    boost::filesystem::create_directory(base + ".2020-1-1H0-0-59");
    write_file(scratch / "outside", "target");
    struct utimbuf oldest = {1500000000, 1500000000};
    utime((scratch / "outside").c_str(), &oldest);
    symlink((scratch / "outside").c_str(), (base + ".2019-1-1H0-0-0").c_str());

    const auto r = run_scenario(scratch, "prune");
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> left;
    for (const auto& entry : boost::filesystem::directory_iterator(dir))
        left.insert(entry.path().filename().string());
    std::string rotated_now;
    for (const auto& name : left) {
        if (name.rfind("tq_module_greenplum.log.20", 0) == 0 && name.find("2020-1-1") == std::string::npos &&
            name.find("2019-1-1") == std::string::npos)
            rotated_now = name;
    }
    ASSERT_FALSE(rotated_now.empty());
    EXPECT_EQ(read_file(dir + "/" + rotated_now), "live\n");
    EXPECT_EQ(left, (std::set<std::string>{"tq_module_greenplum.log", rotated_now,
                                           "tq_module_greenplum.log.2020-1-1H0-0-3",
                                           "tq_module_greenplum.log.2020-1-1H0-0-4",
                                           "tq_module_greenplum.log.2020-1-1H0-0-59",
                                           "tq_module_greenplumXlog.2020-1-1H0-0-0"}));
    EXPECT_EQ(read_file(scratch / "outside"), "target");
}

// Guards against a file name with regular-expression characters breaking the logger or the pruning.
TEST(LoggerScenario, SpecialCharactersInTheFileName)
{
    ScratchDir scratch;
    prepare_root(scratch);
    write_file(opt_root(scratch) + "/etc/tq_logger.config", "log_level Info\nlog_file_max_size 0\nlog_file_max_rotate 0\n");
    const std::string dir = opt_root(scratch) + "/log";
    write_file(dir + "/a+b(1).log", "live\n");
    write_file(dir + "/a+b(1).log.2020-1-1H0-0-1", "old");
    write_file(dir + "/aab1.log.2020-1-1H0-0-1", "decoy");
    const auto r = run_scenario(scratch, "prune_special_name");
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> left;
    for (const auto& entry : boost::filesystem::directory_iterator(dir))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"a+b(1).log", "aab1.log.2020-1-1H0-0-1"}));
    EXPECT_EQ(stamps_replaced(read_file(dir + "/a+b(1).log")), "[T] Info: new\n");
}

// Guards against an unopenable log file bringing the program down or costing other destinations the line.
TEST(LoggerScenario, UnwritableFileLosesOnlyItsLine)
{
    ScratchDir scratch;
    prepare_root(scratch);
    write_file(opt_root(scratch) + "/etc/tq_logger.config", kDefaultSettings);
    const auto r = run_scenario(scratch, "unwritable");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(stamps_replaced(r.out), "[T] Info: still here\n");
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--scenario") {
        const auto it = kScenarios.find(argv[2]);
        if (it == kScenarios.end()) {
            std::cerr << "unknown scenario " << argv[2] << '\n';
            return 2;
        }
        return it->second();
    }
    // The in-process tests never read or rewrite the machine's settings file.
    TqLogStream::read_config_ = false;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
