/*
 * Tests the miscellaneous helpers of tq_utils_common: the EnvironmentVariable object, terminal
 * input, login name, the log path from the main configuration file, free space, validators,
 * base64, the hardware probe, the password rule, size texts, file sizes, digests and shared
 * constants. Terminal tests run their body in a forked child on a pseudo-terminal through
 * run_on_pty, which types input only after the child has changed its terminal flags. The log-file
 * test runs this same executable again with "--scenario logfile", which main answers before Google
 * Test starts. The hardware test puts a scratch folder first on PATH so that its own dmidecode
 * script is found.
 */
#include "foundation/tq_utils_misc.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "foundation/tests/test_support.h"
#include "foundation/tq_logger.h"

using foundation_test::LogCapture;
using foundation_test::read_file;
using foundation_test::self_exe;
using foundation_test::ScratchDir;
using foundation_test::write_file;
using namespace tq_utils_common;

namespace {

// Result of one pseudo-terminal run; exit_code stays -1 when forkpty fails or the child does not
// exit normally.
struct PtyRun {
    std::string output;
    int exit_code = -1;
};

// Runs body in a child on a pseudo-terminal. Once the terminal's flags match
// `ready` (as the child sets them), `input` is typed.
PtyRun run_on_pty(const std::function<int()>& body, tcflag_t cleared_flags, const std::string& input)
{
    // Flushed before the fork so that buffered output is not copied into the child and printed
    // twice.
    std::cout.flush();
    std::fflush(nullptr);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        const int code = body();
        // _exit skips stdio's flushing at exit, so the child flushes by hand or its output would
        // never reach the terminal.
        std::cout.flush();
        std::fflush(nullptr);
        _exit(code);
    }
    PtyRun run;
    if (pid < 0)
        return run;
    // The master reports the terminal's settings as the child changes them.
    for (int i = 0; i < 500; ++i) {
        termios t{};
        if (tcgetattr(master, &t) == 0 && (t.c_lflag & cleared_flags) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (write(master, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        ADD_FAILURE() << "could not type";
    char buf[256];
    // Reads until nothing arrives for 5 s or read returns 0 or an error, as it does once the
    // child's side of the terminal is closed; reading before waitpid keeps the child from blocking
    // on a full terminal buffer.
    for (;;) {
        struct pollfd pfd = {master, POLLIN, 0};
        if (poll(&pfd, 1, 5000) <= 0)
            break;
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        run.output.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    // A child killed by a signal is reported as -1, not as its signal number.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace

// Guards against the variable outliving the object or a failing setenv going unnoticed.
TEST(EnvironmentVariable, LivesWithTheObject)
{
    const std::string name = "TQ_FOUNDATION_TEST_VAR";
    // Starts from an absent variable so that the checks after each scope show the object removed
    // it.
    unsetenv(name.c_str());
    {
        EnvironmentVariable var(name, "one");
        EXPECT_EQ(var.getName(), name);
        EXPECT_STREQ(std::getenv(name.c_str()), "one");
        var.setValue("two");
        EXPECT_EQ(var.getValue(), "two");
        EXPECT_EQ(EnvironmentVariable::getValue(name), "two");
        var.unset();
        EXPECT_EQ(std::getenv(name.c_str()), nullptr);
        EnvironmentVariable::setValue(name, "three");
        EXPECT_EQ(var.getValue(), "three");
    }
    // Leaving the scope removed the variable, even though the static setValue call changed it
    // last.
    EXPECT_EQ(std::getenv(name.c_str()), nullptr);
    {
        // Constructed with a name only, the variable exists with an empty value rather than being
        // absent.
        EnvironmentVariable empty(name);
        ASSERT_NE(std::getenv(name.c_str()), nullptr);
        EXPECT_STREQ(std::getenv(name.c_str()), "");
        EnvironmentVariable::unset(name);
    }
    EXPECT_EQ(EnvironmentVariable::getValue(name), "");

    try {
        // A name containing '=' makes setenv fail, and the constructor turns that into a
        // runtime_error naming the variable.
        EnvironmentVariable bad("A=B", "x");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "environment variable \"A=B\" set failure");
    }
    try {
        EnvironmentVariable::unset("A=B");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "environment variable \"A=B\" unset failure");
    }
}

// Guards against a secret being echoed on the terminal, or echo staying off afterwards.
TEST(Terminal, SecretInputIsNotEchoed)
{
    // ECHO is the flag waited for, so "hunter2" is typed only after echo is off.
    const auto run = run_on_pty(
        [] {
            std::string secret;
            get_client_secret_input(secret);
            termios t{};
            tcgetattr(STDIN_FILENO, &t);
            std::cout << "got:" << secret << " echo:" << ((t.c_lflag & ECHO) != 0) << std::endl;
            return 0;
        },
        ECHO, "hunter2\n");
    EXPECT_EQ(run.exit_code, 0);
    // The typed secret does not appear: before the printed line there is only one line end,
    // written as \r\n because the terminal translates line ends, and echo:1 shows echo was
    // switched back on.
    EXPECT_EQ(run.output, "\r\ngot:hunter2 echo:1\r\n");
}

// Guards against getkey waiting for a line end or leaving the terminal raw.
TEST(Terminal, GetkeyReadsOneKey)
{
    // Waits until both ICANON and ECHO are off, then types a single "x" with no line end, which
    // getkey must return on its own.
    const auto run = run_on_pty(
        [] {
            const int key = getkey();
            termios t{};
            tcgetattr(STDIN_FILENO, &t);
            std::cout << "key:" << key << " icanon:" << ((t.c_lflag & ICANON) != 0)
                      << " echo:" << ((t.c_lflag & ECHO) != 0) << std::endl;
            return 0;
        },
        ICANON | ECHO, "x");
    EXPECT_EQ(run.exit_code, 0);
    // 120 is the character code of 'x'; no echoed "x" appears, and both flags are back on
    // afterwards.
    EXPECT_EQ(run.output, "key:120 icanon:1 echo:1\r\n");
}

// Guards against echo_on not restoring exactly what echo_off saved.
TEST(Terminal, EchoOffAndOn)
{
    int master = -1;
    int slave = -1;
    // A pseudo-terminal pair gives a real terminal to change without touching the test's own.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    tcgetattr(slave, &before);
    termios saved{};
    echo_off(slave, &saved);
    termios during{};
    tcgetattr(slave, &during);
    EXPECT_EQ(during.c_lflag & ECHO, 0u);
    // Apart from ECHO, every local flag is unchanged while echo is off.
    EXPECT_EQ(during.c_lflag | ECHO, before.c_lflag | ECHO);
    echo_on(slave, &saved);
    termios after{};
    tcgetattr(slave, &after);
    // echo_on restores from the termios that echo_off saved, giving back exactly the flags from
    // before.
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    close(slave);
    close(master);
}

// Guards against an empty login name where the process has a user.
TEST(Identity, LoginName)
{
    const char* login = getlogin();
    std::string expected;
    // Expected value follows the same order: the login name if getlogin gives a non-empty one,
    // otherwise the user name of the effective uid.
    if (login != nullptr && *login != '\0')
        expected = login;
    else if (const passwd* pw = getpwuid(geteuid()))
        expected = pw->pw_name;
    EXPECT_EQ(get_loginname(), expected);
    EXPECT_FALSE(get_loginname().empty());
}

// Guards against a wrong log path from the main configuration file, or a missing file going unnoticed.
TEST(MainConfiguration, LogFile)
{
    struct Case {
        const char* content;  // nullptr: no file
        std::string out;
        int status;
        std::string err;
    };
    // Cases show the parsing rules: any blank separates the key, blanks around the value go and
    // inner runs of blanks become one space, the last logfile line wins, and comments, other
    // letter case, longer keys or an empty file give the default path.
    const std::vector<Case> cases = {
        {"logfile\t/var/log/x.log\n", "/var/log/x.log\n", 0, ""},
        {"  logfile   /a   b  \n", "/a b\n", 0, ""},
        {"logfile /first\nother x\nlogfile /second\n", "/second\n", 0, ""},
        {"# logfile /commented\nLogfile /upper\nlogfiles /x\n", "/opt/telvinor/log/Telvinor.log\n", 0, ""},
        {"", "/opt/telvinor/log/Telvinor.log\n", 0, ""},
        {nullptr, "", 1, "Can't open config file: /opt/telvinor/etc/config.file\n"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh scratch tree so that no config file from an earlier case is read.
        ScratchDir scratch;
        std::system(("mkdir -p '" + scratch.path() + "/opt/telvinor/etc'").c_str());
        if (c.content != nullptr)
            write_file(scratch / "opt/telvinor/etc/config.file", c.content);
        // The config file lives under the scratch tree while the expected messages name
        // /opt/telvinor/etc/config.file; the child's standard output and error go to files that
        // are compared afterwards.
        const std::string command = std::string("'") + TQ_PRIVATE_ROOT + "' '" + scratch.path() + "' '" + self_exe() +
                                    "' --scenario logfile >'" + (scratch / "out") + "' 2>'" + (scratch / "err") + "'";
        const int rc = std::system(command.c_str());
        // A command that ends by signal is counted as -1 so that it can never match an expected
        // status.
        EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, c.status) << (c.content ? c.content : "(none)");
        EXPECT_EQ(read_file(scratch / "out"), c.out) << (c.content ? c.content : "(none)");
        EXPECT_EQ(read_file(scratch / "err"), c.err);
    }
}

// Guards against wrong free-space answers and against blocking on a FIFO.
TEST(FreeSpace, OnARealFolder)
{
    ScratchDir dir;
    write_file(dir / "small", "12345");
    // Thresholds of 0 and 5 bytes pass on any writable folder, and the largest unsigned long long
    // value never does.
    EXPECT_TRUE(check_free_space(dir.path(), 0ULL));
    EXPECT_TRUE(check_free_space(dir.path(), 5ULL));
    EXPECT_FALSE(check_free_space(dir.path(), std::numeric_limits<unsigned long long>::max()));
    // This overload takes its needed size from the size of the given file.
    EXPECT_TRUE(check_free_space(dir.path(), dir / "small"));

    struct statfs info;
    ASSERT_EQ(statfs(dir.path().c_str(), &info), 0);
    // Free bytes as statfs reports them to unprivileged users: available blocks times block size.
    const unsigned long long free_bytes = static_cast<unsigned long long>(info.f_bavail) * info.f_bsize;
    const int fd = open((dir / "huge").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // A sparse file one GiB larger than the free space takes no blocks but reports that size; the
    // check is skipped when ftruncate cannot make a file that large.
    const bool huge_made = ftruncate(fd, static_cast<off_t>(free_bytes + (1ULL << 30))) == 0;
    close(fd);
    if (huge_made) {
        EXPECT_FALSE(check_free_space(dir.path(), dir / "huge"));
    }

    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    testing::internal::CaptureStderr();
    // The folder is checked before the file, so both calls on the missing folder print the same
    // statfs line and the file is never opened.
    EXPECT_FALSE(check_free_space("/nonexistent-dir", 1ULL));
    EXPECT_FALSE(check_free_space("/nonexistent-dir", dir / "small"));
    EXPECT_FALSE(check_free_space(dir.path(), "/nonexistent-file"));
    EXPECT_FALSE(check_free_space(dir.path(), dir / "fifo"));
    // The FIFO reaches lseek without waiting for a writer, and lseek fails there with ESPIPE
    // ("Illegal seek").
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Can't call statfs for: /nonexistent-dir: No such file or directory\n"
              "Can't call statfs for: /nonexistent-dir: No such file or directory\n"
              "Can't open: /nonexistent-file: No such file or directory\n"
              "Can't lseek: " + (dir / "fifo") + ": Illegal seek\n");
}

// Guards against validators accepting signs, blanks, leading zeros or out-of-range values.
TEST(Validators, Uint)
{
    // is_uint takes only plain decimal digits, no leading zero except "0" itself, up to
    // 18446744073709551615 (2^64 - 1); one more is refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"42", true},  {"0", true},   {"042", false}, {"+42", false}, {" 42", false}, {"42 ", false},
        {"", false},   {"4x", false}, {"-1", false},  {"18446744073709551615", true}, {"18446744073709551616", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_uint(c.first), c.second) << c.first;
    unsigned out = 7;
    // string_to_uint accepts up to 4294967295 (2^32 - 1), the largest unsigned value.
    EXPECT_TRUE(string_to_uint("4294967295", out));
    EXPECT_EQ(out, 4294967295u);
    EXPECT_TRUE(string_to_uint("0", out));
    EXPECT_EQ(out, 0u);
}

// Guards against a value that does not fit in 32 bits being truncated and reported as converted.
TEST(Validators, UintRefusesWhatDoesNotFit)
{
    // Each refused value, even one that is a valid 64-bit number, must leave out untouched at 7.
    for (const std::string s : {"4294967296", "4294967297", "8589934592", "18446744073709551615", "x", "", "-1"}) {
        unsigned out = 7;
        EXPECT_FALSE(string_to_uint(s, out)) << s;
        EXPECT_EQ(out, 7u) << s;
    }
}

// Guards against times without seconds or out of range passing ("12:00" among them).
TEST(Validators, Time)
{
    // Hours 0..23 and minutes and seconds 0..59, one or two digits each; only the start is
    // matched, so trailing text is accepted while a missing seconds field is refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"23:59:59", true}, {"00:00:00", true}, {"1:2:3", true},   {"12:00:00 and more", true},
        {"24:00:00", false}, {"12:60:00", false}, {"12:00", false}, {"", false}, {"ab:cd:ef", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_time(c.first), c.second) << c.first;
}

// Guards against the host, mail, URL and address patterns drifting.
TEST(Validators, Patterns)
{
    struct Case {
        std::function<bool(const std::string&)> check;
        const char* name;
        std::string value;
        bool expected;
    };
    const std::vector<Case> cases = {
        {is_hostname, "host", "gp-master.example.com", true},
        {is_hostname, "host", "a", true},
        {is_hostname, "host", "-bad.example", false},
        {is_hostname, "host", "bad-.example", false},
        {is_hostname, "host", "under_score", false},
        {is_hostname, "host", std::string(63, 'a'), true},
        {is_hostname, "host", std::string(64, 'a'), false},
        {is_hostname, "host", "a..b", false},
        {is_email, "email", "admin@example.com", true},
        {is_email, "email", "a.b%c+d@mail.example.museum", true},
        {is_email, "email", "admin@example.c", false},
        {is_email, "email", "admin@example.abcdefg", false},
        {is_email, "email", "admin.example.com", false},
        {is_https_url_strict, "url", "https://backup.example.com/path/x", true},
        {is_https_url_strict, "url", "example.com", true},
        {is_https_url_strict, "url", "https://localhost", false},
        {is_https_url_strict, "url", "https://exa mple.com", false},
        {is_https_ip_strict, "ip", "https://192.168.0.1", true},
        {is_https_ip_strict, "ip", "https://255.255.255.255", true},
        {is_https_ip_strict, "ip", "https://256.1.1.1", false},
        {is_https_ip_strict, "ip", "http://10.0.0.1", false},
        {is_https_ip_strict, "ip", "https://2001:db8:0:0:0:0:0:1", true},
        {is_https_ip_strict, "ip", "https://2001:db8::1", false},
        {is_ip_address, "address", "10.0.0.1", true},
        {is_ip_address, "address", "::1", true},
        {is_ip_address, "address", "2001:db8::ff00:42:8329", true},
        {is_ip_address, "address", "10.0.0.256", false},
        {is_ip_address, "address", "host", false},
        {is_ip_address, "address", "", false},
        {is_valid_uuid, "uuid", "123e4567-e89b-42d3-a456-426614174000", true},
        {is_valid_uuid, "uuid", "{123e4567-e89b-12d3-a456-426614174000}", true},
        {is_valid_uuid, "uuid", "123e4567-e89b-f2d3-a456-426614174000", false},
        {is_valid_uuid, "uuid", "not-a-uuid", false},
        {is_valid_uuid, "uuid", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.check(c.value), c.expected) << c.name << ": " << c.value;
}

// Guards against wrong padding or decoding, and against malformed input decoding to garbage.
TEST(Base64, EncodeAndDecode)
{
    // Padding follows the input length: 1 byte gives "TQ==", 2 give "TWE=", 3 give "TWFu" with
    // none.
    const std::vector<std::pair<std::string, std::string>> encode_cases = {
        {"", ""}, {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"}, {std::string("\0\xff\x10", 3), "AP8Q"},
        {"any carnal pleasure.", "YW55IGNhcm5hbCBwbGVhc3VyZS4="},
    };
    for (const auto& c : encode_cases)
        EXPECT_EQ(base64_encode(c.first), c.second) << c.first;

    // A character outside the alphabet, a line end included, makes the whole decode return an
    // empty string.
    const std::vector<std::pair<std::string, std::string>> decode_cases = {
        {"TWFu", "Man"},
        {"AP8Q", std::string("\0\xff\x10", 3)},
        {"TW!u", ""},
        {"TWFu\n", ""},
        {"", ""},
    };
    for (const auto& c : decode_cases)
        EXPECT_EQ(base64_decode(c.first), c.second) << c.first;
}

// Guards against padding decoded as data (trailing zero bytes) and against padding accepted where it cannot stand.
TEST(Base64, PaddingIsNotData)
{
    // A valid group of 4 characters gives 3 bytes, and each "=" at the end drops one of them, so
    // "AA==" is a single zero byte and not three.
    const std::vector<std::pair<std::string, std::string>> cases = {
        // The test vectors of RFC 4648, section 10.
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"TQ==", "M"},
        {"TWE=", "Ma"},
        {"AA==", std::string("\0", 1)},
        {"AAA=", std::string("\0\0", 2)},
        // Input without its padding still decodes.
        {"TQ", "M"},
        {"TWE", "Ma"},
        // Padding only at the end, at most two, and only up to a whole group.
        {"TQ==TWFu", ""},
        {"T=Fu", ""},
        {"TQ===", ""},
        {"====", ""},
        {"TQ=", ""},
        {"TWFuT", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base64_decode(c.first), c.second) << c.first;
    // Every encoding decodes back to what was encoded.
    for (const std::string s : {"a", "ab", "abc", "abcd", "\xff\xfe", "any carnal pleas"})
        EXPECT_EQ(base64_decode(base64_encode(s)), s) << s;
}

// Guards against the probe hiding a failed dmidecode, and against wrong lines on success.
TEST(HardwarePlatform, ThroughStandInDmidecode)
{
    // Captures what the logger writes at info level and above, to check that success logs nothing.
    LogCapture log(TqLogLvl::InfoMask);
    ScratchDir dir;
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The scratch folder comes first on PATH, so its dmidecode script is found before any
    // installed one.
    const std::string path = dir.path() + ":" + old_path;
    // The variable goes away with the object; PATH is set back at the end.
    auto env = std::make_unique<EnvironmentVariable>("PATH", path);

    // The script exits 9 unless its arguments are exactly "-t system"; of its lines, only
    // Manufacturer and Product Name are kept.
    write_file(dir / "dmidecode", "#!/bin/sh\n[ \"$*\" = '-t system' ] || exit 9\n"
                                  "printf '# dmidecode 3.4\\nSystem Information\\n\\tManufacturer: QEMU\\n"
                                  "\\tProduct Name: Standard PC\\n\\tVersion: pc-1.0\\n'\n");
    chmod((dir / "dmidecode").c_str(), 0755);
    std::string out = "kept:";
    EXPECT_TRUE(get_hw_platform(out));
    // The result is appended to out, so "kept:" stays in front.
    EXPECT_EQ(out, "kept:\tManufacturer: QEMU\n\tProduct Name: Standard PC\n");
    EXPECT_TRUE(log.raw().empty());

    write_file(dir / "dmidecode", "#!/bin/sh\necho '/sys/firmware/dmi/tables/smbios_entry_point: Permission denied' >&2\nexit 1\n");
    out.clear();
    EXPECT_FALSE(get_hw_platform(out));
    const auto logged = log.raw();
    // Exactly two lines are logged on failure, and the script's stderr text is not one of them.
    ASSERT_EQ(logged.size(), 2u);
    const std::string sig = "bool tq_utils_common::get_hw_platform(std::__cxx11::string&)";
    const std::string p = "\x1b[1;31m";
    const std::string r = " \x1b[0m\n";
    // The first 22 characters of each log line are skipped; error lines are wrapped in the red
    // colour code and the reset code, and name the function by its full signature.
    EXPECT_EQ(logged[0].substr(22), p + "Error: " + sig + ": the following command produced an error: "
                                                 "dmidecode -t system|grep 'Manufacturer\\|Product'" + r);
    EXPECT_EQ(logged[1].substr(22), p + "Error: command output:" + r);
    env.reset();
    // The destructor removes PATH instead of restoring the old value, so it is set back by hand.
    EXPECT_EQ(std::getenv("PATH"), nullptr);
    setenv("PATH", old_path.c_str(), 1);
}

// Guards against weak passwords passing, or the rule text being wrong.
TEST(Password, ComplexityRule)
{
    const std::string rule =
        "Password minimum length must be no shorter than 12 symbols and must contain at least 1 upper case letter, "
        "1 special character, 1 digit";
    // The rule needs at least 12 characters, an upper case letter, a special character and a
    // digit, but no lower case letter; blanks count towards the length, and "Ä" does not count as
    // an upper case letter.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Abcdefghij1!", true}, {"Abcdefghi1!", false}, {"abcdefghij1!", false}, {"ABCDEFGHIJK!", false},
        {"Abcdefghijk1", false}, {"Äbcdefghij1!", false}, {"A1!         ", true},
    };
    for (const auto& c : cases) {
        std::string message = "untouched";
        EXPECT_EQ(check_password_complexity(c.first, message, false), c.second) << c.first;
        // The message is left alone on success and set to the rule text on failure.
        EXPECT_EQ(message, c.second ? "untouched" : rule) << c.first;
    }
    std::string message;
    // With the third argument true, even a password that passes otherwise is refused with the rule
    // text.
    EXPECT_FALSE(check_password_complexity("Abcdefghij1!", message, true));
    EXPECT_EQ(message, rule);
}

// Guards against wrong units or decimals, and against never returning (infinity, huge precision).
TEST(Sizes, SizeToHuman)
{
    struct Case {
        float size;
        unsigned precision;
        std::string expected;
    };
    // Sizes are divided by 1024 per unit; a value that rounds to a whole number loses its decimals
    // ("1 kB" from 1024.5 at precision 3, "5 TB" from 5.5e12), while other values keep every
    // digit, so 1536 at precision 2 gives "1.50 kB".
    const std::vector<Case> cases = {
        {1536, 2, "1.50 kB"},     {1048576, 1, "1 MB"},      {0, 2, "0 B"},          {1023, 0, "1023 B"},
        {1024, 2, "1 kB"},        {1024.5F, 3, "1 kB"},      {1126.4F, 1, "1.1 kB"},  {5.5e12F, 1, "5 TB"},   {1.2089258e24F, 0, "1 YB"},
        {3.0e27F, 1, "2.4 Unknown"}, {std::numeric_limits<float>::infinity(), 2, "inf Unknown"},
        {-5, 1, "-5 B"}, {-5.5F, 1, "-5.5 B"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(size_to_human(c.size, c.precision), c.expected) << c.size << " " << c.precision;
    EXPECT_EQ(size_to_human(std::nanf(""), 1), "nan B");
    // A precision of four billion still gives a short text, so the precision is capped.
    EXPECT_LT(size_to_human(1, 4000000000U).size(), 100u);
}

// Guards against blocking on a FIFO and wrong sizes for files, links and devices.
TEST(Sizes, FileAndLinkSizes)
{
    ScratchDir dir;
    write_file(dir / "file", std::string(1234, 'f'));
    symlink("file", (dir / "link").c_str());
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(get_file_size(dir / "file"), 1234u);
    // get_file_size follows the link to the file, while get_symlink_size gives the length of the
    // link's target text "file", which is 4.
    EXPECT_EQ(get_file_size(dir / "link"), 1234u);
    EXPECT_EQ(get_symlink_size(dir / "link"), 4u);

    testing::internal::CaptureStderr();
    // A FIFO, a folder, a missing file and, for get_symlink_size, a plain file each give 0 and
    // print one line on stderr.
    EXPECT_EQ(get_file_size(dir / "fifo"), 0u);
    EXPECT_EQ(get_file_size(dir.path()), 0u);
    EXPECT_EQ(get_file_size(dir / "missing"), 0u);
    EXPECT_EQ(get_symlink_size(dir / "file"), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "get_file_size: wrong input file type" + (dir / "fifo") + "\n" +
                  "get_file_size: wrong input file type" + dir.path() + "\n" +
                  "get_file_size: open input_file: " + (dir / "missing") + ": : No such file or directory\n" +
                  "get_symlink_size: wrong input file type" + (dir / "file") + " is not a link!\n");
}

// Guards against a wrong size for a block device (sectors x 512).
TEST(Sizes, BlockDevice)
{
    ScratchDir dir;
    // A 3 MiB image, which as a loop device is 6144 sectors of 512 bytes.
    write_file(dir / "disk.img", std::string(3 << 20, '\0'));
    std::string device;
    // losetup prints the device it attached; with no loop device or no right to attach one,
    // nothing is read and the test is skipped.
    FILE* p = popen(("losetup --find --show '" + (dir / "disk.img") + "' 2>/dev/null").c_str(), "r");
    if (p != nullptr) {
        char buf[256];
        if (fgets(buf, sizeof buf, p) != nullptr)
            device = buf;
        pclose(p);
    }
    while (!device.empty() && device.back() == '\n')
        device.pop_back();
    if (device.empty())
        GTEST_SKIP() << "no loop device here";
    EXPECT_EQ(get_file_size(device), static_cast<std::uint64_t>(3 << 20));
    // The device is detached afterwards so that the image file can be removed with the scratch
    // folder.
    EXPECT_EQ(std::system(("losetup -d " + device).c_str()), 0);
}

// Guards against wrong digest texts.
TEST(Digests, HexForms)
{
    unsigned char digest[] = {0x00, 0x0f, 0xa0, 0xff};
    // Two lower case hex digits per byte with no separator; a length of 0 gives an empty string.
    EXPECT_EQ(digest_as_string(digest, 4), "000fa0ff");
    EXPECT_EQ(digest_as_string(digest, 0), "");
    testing::internal::CaptureStdout();
    // print_digest takes its length in bits: 32 prints 4 bytes and 8 prints 1, each byte followed
    // by a space and each call ending its line.
    print_digest(digest, 32);
    print_digest(digest, 8);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "00 0f a0 ff \n00 \n");
}

// Guards against the shared constants changing.
TEST(HeaderConstants, Values)
{
    EXPECT_EQ(kSystemClientId, 1);
    EXPECT_EQ(telvinor_common::null_ip_addrs::NULL_IPV4_ADDR, "0.0.0.0");
    EXPECT_EQ(telvinor_common::null_ip_addrs::NULL_IPV6_ADDR, "::");
    EXPECT_EQ(tq_config::commentSign, '#');
}

int main(int argc, char** argv)
{
    // Scenario mode used by MainConfiguration.LogFile: it prints the log path and exits before
    // Google Test starts, so no test output mixes with it.
    if (argc == 3 && std::string(argv[1]) == "--scenario" && std::string(argv[2]) == "logfile") {
        std::cout << get_logfile() << '\n';
        return 0;
    }
    // Nothing here reads or rewrites the machine's logger settings.
    TqLogStream::read_config_ = false;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
