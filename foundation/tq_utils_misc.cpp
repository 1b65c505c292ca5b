/*
 * Implements the shared utilities declared in the matching header: setenv and getenv wrappers,
 * termios switches for input without echo and for single keys, login lookup, a scan of the main
 * configuration file for its logfile key, free-space checks built on statfs, regex and library
 * validators, Base64 through Boost archive iterators, a dmidecode query through execute_command, a
 * password rule, readable sizes and hex digests. The functions keep no shared mutable state. The
 * anonymous-namespace helpers turn failing environment calls into exceptions and failing system
 * calls into perror lines, and the public functions report failure through their result.
 */
#include "foundation/tq_utils_misc.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <boost/algorithm/string/trim_all.hpp>
#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <locale>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "foundation/tq_logger.h"
#include "foundation/tq_utils_common.h"

namespace tq_utils_common {

namespace {

// With overwrite set to 1, setenv replaces an existing value. A nonzero return, such as for an
// empty name or one containing '=', becomes a runtime_error that the EnvironmentVariable members
// pass on to their callers.
void set_env_var(const std::string& name, const std::string& value)
{
    if (setenv(name.c_str(), value.c_str(), 1) != 0)
        throw std::runtime_error("environment variable \"" + name + "\" set failure");
}

void unset_env_var(const std::string& name)
{
    // Removing a name that is not set still succeeds; only an invalid name fails.
    if (unsetenv(name.c_str()) != 0)
        throw std::runtime_error("environment variable \"" + name + "\" unset failure");
}

std::string get_env_var(const std::string& name)
{
    // The environment can change under getenv's pointer on a later setenv, so the value is copied
    // at once. An unset variable and an empty one both give "".
    const char* value = std::getenv(name.c_str());
    return value == nullptr ? std::string() : std::string(value);
}

// perror appends ": " and strerror(errno), so nothing may change errno between the failing call
// and this one.
void perror_text(const std::string& text) { std::perror(text.c_str()); }

// statfs free space for unprivileged users; false after a perror line.
[[nodiscard]] bool free_space_of(const std::string& path, unsigned long long& free_bytes)
{
    struct statfs info;
    if (statfs(path.c_str(), &info) != 0) {
        perror_text("Can't call statfs for: " + path);
        return false;
    }
    // f_bavail counts the blocks open to unprivileged users, without the reserve, in units of
    // f_bsize: 1000 blocks of 4096 bytes give 4096000. Both values are widened before multiplying.
    free_bytes = static_cast<unsigned long long>(info.f_bavail) * static_cast<unsigned long long>(info.f_bsize);
    return true;
}

bool matches(const std::string& s, const char* pattern)
{
    // The pattern is compiled anew on each call, and regex_match must cover the whole of s.
    const std::regex re(pattern, std::regex::ECMAScript);
    return std::regex_match(s, re);
}

} // namespace

// ---- environment variables ----

EnvironmentVariable::EnvironmentVariable(const std::string& name, const std::string& value) : name_(name)
{
    // When this throws, the object is never built and its destructor never runs, so nothing gets
    // unset.
    set_env_var(name_, value);
}

// The variable then exists with an empty value; getValue gives "" just as for an unset one.
EnvironmentVariable::EnvironmentVariable(const std::string& name) : EnvironmentVariable(name, std::string()) {}

// unsetenv is called directly so that a failure cannot throw out of the destructor. A value the
// variable had before construction is not restored.
EnvironmentVariable::~EnvironmentVariable() { unsetenv(name_.c_str()); }

std::string EnvironmentVariable::getName() const { return name_; }

// Reads the live environment, so it also shows changes made through the static setters under the
// same name.
std::string EnvironmentVariable::getValue() const { return get_env_var(name_); }

void EnvironmentVariable::setValue(const std::string& value) { set_env_var(name_, value); }

void EnvironmentVariable::unset() { unset_env_var(name_); }

std::string EnvironmentVariable::getValue(const std::string& name) { return get_env_var(name); }

void EnvironmentVariable::setValue(const std::string& name, const std::string& value) { set_env_var(name, value); }

void EnvironmentVariable::unset(const std::string& name) { unset_env_var(name); }

// ---- terminal and identity ----

void echo_off(int fd, termios* saved)
{
    // saved receives the current settings. The copy with only ECHO cleared applies at once and
    // keeps canonical line input.
    tcgetattr(fd, saved);
    termios quiet = *saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSANOW, &quiet);
}

// Restores exactly what echo_off stored, so both calls must share the same saved.
void echo_on(int fd, termios* saved) { tcsetattr(fd, TCSANOW, saved); }

void get_client_secret_input(std::string& out)
{
    termios saved{};
    echo_off(STDIN_FILENO, &saved);
    // The user's Enter is not echoed, so the newline after it is printed by hand.
    std::getline(std::cin, out);
    std::cout << std::endl;
    echo_on(STDIN_FILENO, &saved);
}

int getkey()
{
    termios saved{};
    tcgetattr(STDIN_FILENO, &saved);
    termios raw = saved;
    // Clearing ICANON as well hands over a key without Enter. VMIN 1 with VTIME 0 waits for
    // exactly one byte, with no timeout.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    const int c = std::fgetc(stdin);
    // The old settings come back before returning, so the terminal is in line mode again.
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return c;
}

std::string get_loginname()
{
    // getlogin can give null or "" without a controlling terminal; the effective uid's password
    // entry is tried next.
    const char* login = getlogin();
    if (login != nullptr && *login != '\0')
        return login;
    const struct passwd* pw = getpwuid(geteuid());
    if (pw != nullptr && pw->pw_name != nullptr)
        return pw->pw_name;
    return std::string();
}

// ---- main configuration file ----

std::string get_logfile()
{
    static const char* const kConfigPath = "/opt/telvinor/etc/config.file";
    std::ifstream in(kConfigPath);
    if (!in.is_open()) {
        std::cerr << "Can't open config file: " << kConfigPath << '\n';
        // The process ends here, so callers never see this failure.
        std::exit(1);
    }
    std::string result;
    std::string line;
    while (std::getline(in, line)) {
        for (char& c : line) {
            // Tabs become spaces so that trim_all, which also shrinks inner whitespace runs to one
            // space, turns "logfile\t\t/x" into "logfile /x".
            if (c == '\t')
                c = ' ';
        }
        boost::algorithm::trim_all(line);
        // Trimming comes first, so indented '#' lines count as comments too.
        if (line.empty() || line[0] == '#')
            continue;
        static const std::string kKey = "logfile ";
        // The last matching line wins: "logfile /a" followed by "logfile /b" gives "/b".
        if (line.compare(0, kKey.size(), kKey) == 0)
            result = line.substr(kKey.size());
    }
    return result.empty() ? std::string("/opt/telvinor/log/Telvinor.log") : result;
}

// ---- free space ----

bool check_free_space(const std::string& path, const unsigned long long& needed)
{
    try {
        unsigned long long free_bytes = 0;
        if (!free_space_of(path, free_bytes))
            return false;
        // With needed 0 the result is true whenever statfs succeeds.
        return free_bytes >= needed;
    } catch (const std::exception& e) {
        std::cerr << "tq_utils_common::check_free_space: " << e.what() << '\n';
        return false;
    }
}

bool check_free_space(const std::string& dir, const std::string& file)
{
    try {
        unsigned long long free_bytes = 0;
        if (!free_space_of(dir, free_bytes))
            return false;
        // A FIFO would block the open and cannot be measured anyway.
        struct stat st;
        // A failing stat does not stop the check here; the open below reports it. ESPIPE makes
        // perror print what lseek would give on a pipe.
        if (stat(file.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
            errno = ESPIPE;
            perror_text("Can't lseek: " + file);
            return false;
        }
        // O_NONBLOCK keeps the open from waiting on a device. O_CLOEXEC keeps the descriptor out
        // of commands started meanwhile.
        const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            perror_text("Can't open: " + file);
            return false;
        }
        // Seeking to the end gives the size of a regular file and also of a block device, for
        // which stat reports 0.
        const off_t size = lseek(fd, 0, SEEK_END);
        if (size < 0) {
            perror_text("Can't lseek: " + file);
            close(fd);
            return false;
        }
        close(fd);
        return free_bytes >= static_cast<unsigned long long>(size);
    } catch (const std::exception& e) {
        std::cerr << "tq_utils_common::check_free_space: " << e.what() << '\n';
        return false;
    }
}

// ---- validators ----

bool is_uint(const std::string& s)
{
    if (s.empty())
        return false;
    try {
        // The round trip refuses anything stoul takes that is not plain canonical decimal: " 5",
        // "+5", "007", "12a" (parsed as 12), and "-1", which stoul wraps to its maximum.
        // Out-of-range text throws and gives false.
        return std::to_string(std::stoul(s, nullptr, 10)) == s;
    } catch (const std::exception&) {
        return false;
    }
}

bool string_to_uint(const std::string& s, unsigned& out)
{
    if (!is_uint(s))
        return false;
    // A value that does not fit is refused, not cut down to its low 32 bits.
    const unsigned long value = std::stoul(s, nullptr, 10);
    // "4294967296" passes is_uint but needs 33 bits, so it is refused.
    if (value > std::numeric_limits<unsigned>::max())
        return false;
    out = static_cast<unsigned>(value);
    return true;
}

bool is_time(const std::string& s)
{
    std::istringstream in(s);
    // The classic locale keeps digits and separators independent of the global locale.
    in.imbue(std::locale::classic());
    std::tm t{};
    // -1 serves as a marker that get_time overwrites only when it parses the seconds.
    t.tm_sec = -1;
    in >> std::get_time(&t, "%H:%M:%S");
    // The parser accepts "12:00" when the input ends before the seconds; a
    // time without seconds is not a time here.
    return !in.fail() && t.tm_sec >= 0;
}

bool is_hostname(const std::string& s)
{
    // Each dot-separated label has 1 to 63 letters, digits or hyphens, with no hyphen at either
    // end: "a-b.example" passes and "-a" fails.
    return matches(s, R"(^([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])(\.([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9]))*$)");
}

bool is_email(const std::string& s)
{
    // The domain must end in a dot and 2 to 6 letters, so "user@localhost" fails.
    return matches(s, R"(^[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,6}$)");
}

bool is_https_url_strict(const std::string& s)
{
    return matches(s, R"((https://)?[a-zA-Z0-9@:%._\-\+~#?&//=]{2,256}\.[a-z]{2,6}\b([-a-zA-Z0-9@%._\-\//=]*))");
}

bool is_https_ip_strict(const std::string& s)
{
    return matches(s, R"(https://(([0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5])\.){3}([0-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-5]))") ||
           matches(s, R"(https://((([0-9a-fA-F]){1,4})\:){7}([0-9a-fA-F]){1,4})");
}

bool is_ip_address(const std::string& s)
{
    boost::system::error_code ec;
    // make_address accepts dotted IPv4 and every IPv6 form, including compressed ones. It reports
    // a parse failure in ec instead of throwing.
    boost::asio::ip::make_address(s, ec);
    return !ec;
}

bool is_valid_uuid(const std::string& s)
{
    try {
        const boost::uuids::uuid id = boost::uuids::string_generator()(s);
        // string_generator throws on malformed text, which the catch below turns into false. A
        // well-formed string whose version field names no known version is refused as well.
        return id.version() != boost::uuids::uuid::version_unknown;
    } catch (...) {
        return false;
    }
}

// ---- Base64 ----

std::string base64_encode(const std::string& s)
{
    using namespace boost::archive::iterators;
    using encoder = base64_from_binary<transform_width<std::string::const_iterator, 6, 8>>;
    try {
        std::string out(encoder(s.begin()), encoder(s.end()));
        // The encoder emits only data characters, and padding fills to a multiple of four. "a"
        // gives "YQ" plus "==", two bytes need one '=', and three need none.
        out.append((3 - s.size() % 3) % 3, '=');
        return out;
    } catch (...) {
        return std::string();
    }
}

std::string base64_decode(const std::string& s)
{
    using namespace boost::archive::iterators;
    using decoder = transform_width<binary_from_base64<std::string::const_iterator>, 8, 6>;
    // Padding marks the end of the data and is no data itself: at most two
    // "=", only at the end, and only to complete the last group of four.
    const std::size_t last = s.find_last_not_of('=');
    // body is the length up to the last character that is not '='. A string made only of '=' gives
    // 0.
    const std::size_t body = last == std::string::npos ? 0 : last + 1;
    const std::size_t padding = s.size() - body;
    // "YQ==" passes. "YQ=" fails because its length is not a multiple of four, "Y=Q" because '='
    // comes inside the data, and "===" because it has three pads. body % 4 == 1 leaves a single
    // 6-bit character, which makes no whole byte.
    if (padding > 2 || (padding > 0 && s.size() % 4 != 0) || s.find('=') < body || body % 4 == 1)
        return std::string();
    try {
        // Only the body is decoded. A character outside the alphabet makes binary_from_base64
        // throw, and the catch turns that into "".
        std::string out(decoder(s.begin()), decoder(s.begin() + static_cast<std::ptrdiff_t>(body)));
        // The bits left over after the last whole byte are no byte of their own.
        const std::size_t bytes = body * 6 / 8;
        if (out.size() > bytes)
            out.resize(bytes);
        return out;
    } catch (...) {
        return std::string();
    }
}

// ---- hardware platform ----

bool get_hw_platform(std::string& out)
{
    constexpr const char* kSig = "bool tq_utils_common::get_hw_platform(std::__cxx11::string&)";
    const std::string command = "dmidecode -t system|grep 'Manufacturer\\|Product'";
    // The shell's exit code is grep's, the last in the pipe, so finding no matching line also
    // counts as an error. Standard error is merged into out, which is logged next and left as it
    // is.
    if (execute_command(command, out) != 0) {
        TqLogStream(TqLogLvl::Error) << kSig << ": the following command produced an error: " << command << std::endl;
        TqLogStream(TqLogLvl::Error) << "command output: " << out;
        return false;
    }
    return true;
}

// ---- password rule ----

bool check_password_complexity(const std::string& password, std::string& message, bool rule_only)
{
    static const std::string kRule =
        "Password minimum length must be no shorter than 12 symbols and must contain at least 1 upper case letter, 1 "
        "special character, 1 digit";
    if (rule_only) {
        message = kRule;
        return false;
    }
    // The classic locale counts only ASCII: bytes of non-ASCII characters belong to no class.
    const std::locale& classic = std::locale::classic();
    bool upper = false;
    bool punct = false;
    bool digit = false;
    for (char c : password) {
        upper |= std::isupper(c, classic);
        punct |= std::ispunct(c, classic);
        digit |= std::isdigit(c, classic);
    }
    // size counts bytes, and no lower-case letter is required: "Abcdefghij1!" is 12 bytes with an
    // upper-case letter, a digit and punctuation, so it passes.
    if (password.size() >= 12 && upper && punct && digit)
        return true;
    message = kRule;
    return false;
}

// ---- sizes ----

std::string size_to_human(float size, unsigned precision)
{
    static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    constexpr std::size_t kUnitCount = sizeof(kUnits) / sizeof(kUnits[0]);
    // More decimals than a float can carry only cost memory.
    precision = std::min(precision, 64U);
    std::size_t unit = 0;
    // +inf would stay at or above 1024 for ever, so it skips the loop and prints as "inf Unknown".
    // NaN and negative values stay in B.
    if (std::isinf(size) && size > 0) {
        unit = kUnitCount;  // no unit can hold it; dividing would never end
    } else {
        // 1536 becomes 1.5 kB. Values of 1024^9 and beyond pass YB and get "Unknown".
        while (size >= 1024.0F) {
            size /= 1024.0F;
            ++unit;
        }
    }
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(static_cast<int>(precision)) << size;
    std::string text = out.str();
    const std::string whole = "." + std::string(precision, '0');
    // Removes a "." followed by precision zeros, so whole numbers print bare: 1048576 at precision
    // 1 is "1.0" and becomes "1". Precision 0 prints no point, so nothing is found.
    for (std::size_t pos = text.find(whole); pos != std::string::npos; pos = text.find(whole, pos))
        text.erase(pos, whole.size());
    return text + " " + (unit < kUnitCount ? kUnits[unit] : "Unknown");
}

std::uint64_t get_file_size(const std::string& path)
{
    // Look at the type first: opening a FIFO or a character device may block
    // or have side effects.
    struct stat st;
    // A path that stat cannot reach goes on to open, which reports the error. Any other type that
    // stat reports is never opened.
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        std::cerr << "get_file_size: wrong input file type" << path << '\n';
        return 0;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        perror_text("get_file_size: open input_file: " + path + ": ");
        return 0;
    }
    std::uint64_t size = 0;
    // fstat checks the opened file again, because the path may have changed after stat.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        size = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISBLK(st.st_mode)) {
        unsigned long sectors = 0;
        // BLKGETSIZE counts 512-byte sectors whatever the device's own sector size. A failing
        // ioctl leaves 0, with no message.
        if (ioctl(fd, BLKGETSIZE, &sectors) == 0)
            size = static_cast<std::uint64_t>(sectors) * 512;
    } else {
        std::cerr << "get_file_size: wrong input file type" << path << '\n';
    }
    close(fd);
    return size;
}

std::uint64_t get_symlink_size(const std::string& path)
{
    struct stat st;
    // lstat does not follow the link. st_size is then the length of the target path: a link to
    // "/tmp/x" gives 6.
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return static_cast<std::uint64_t>(st.st_size);
    std::cerr << "get_symlink_size: wrong input file type" << path << " is not a link!" << '\n';
    return 0;
}

// ---- digests ----

void print_digest(unsigned char* digest, unsigned bits)
{
    std::ostringstream out;
    out << std::hex << std::setfill('0');
    for (unsigned i = 0; i < bits / 8; ++i)
        out << std::setw(2) << static_cast<unsigned>(digest[i]) << ' ';
    std::cout << out.str() << '\n' << std::flush;
}

std::string digest_as_string(const unsigned char* digest, unsigned length)
{
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    out.reserve(static_cast<std::size_t>(length) * 2);
    for (unsigned i = 0; i < length; ++i) {
        // The high nibble comes first, so 0xAB gives "ab", and the result is exactly twice length
        // characters long.
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

} // namespace tq_utils_common
