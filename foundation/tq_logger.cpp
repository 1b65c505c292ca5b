#include "foundation/tq_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/algorithm/string/trim_all.hpp>
#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <locale>
#include <optional>
#include <tuple>

#include "foundation/config_file.h"

namespace fs = boost::filesystem;

std::ostream& tq_unicout() { return std::cout; }
std::ostream& tq_unicerr() { return std::cerr; }

namespace {

constexpr const char* kLoggerSettingsPath = "/opt/telvinor/etc/tq_logger.config";

constexpr std::array<TqLogLvl::Level, 14> kLevels = {
    TqLogLvl::Error,    TqLogLvl::Warning,  TqLogLvl::Info,       TqLogLvl::Debug,     TqLogLvl::Debug1,
    TqLogLvl::Debug2,   TqLogLvl::Debug3,   TqLogLvl::Debug4,     TqLogLvl::FuncBase,  TqLogLvl::FuncDetail,
    TqLogLvl::FuncCycle, TqLogLvl::FuncAny, TqLogLvl::Measure,    TqLogLvl::SqlReq,
};

constexpr std::array<TqLogLvl::MaskLevel, 9> kMasks = {
    TqLogLvl::ErrorMask,  TqLogLvl::WarningMask, TqLogLvl::InfoMask,   TqLogLvl::DebugMask, TqLogLvl::Debug1Mask,
    TqLogLvl::Debug2Mask, TqLogLvl::Debug3Mask,  TqLogLvl::Debug4Mask, TqLogLvl::FuncAll,
};

} // namespace

std::map<unsigned, std::string> TqLogLvl::build_names()
{
    static const char* const names =
        "Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4, FuncBase, FuncDetail, FuncCycle, FuncAny, "
        "Measure, SqlReq, ErrorMask, WarningMask, InfoMask, DebugMask, Debug1Mask, Debug2Mask, Debug3Mask, "
        "Debug4Mask, FuncAll";
    std::vector<unsigned> values(kLevels.begin(), kLevels.end());
    values.insert(values.end(), kMasks.begin(), kMasks.end());

    std::map<unsigned, std::string> table;
    std::istringstream words(names);
    std::string word;
    std::size_t i = 0;
    while (words >> word && i < values.size()) {
        word.erase(std::remove(word.begin(), word.end(), ','), word.end());
        table.emplace(values[i++], word);
    }
    return table;
}

unsigned TqLogLvl::get_mask(Level level)
{
    if (std::find(kLevels.begin(), kLevels.end(), level) == kLevels.end())
        return level;
    for (const auto mask : kMasks) {
        if (mask & level)
            return mask;
    }
    return level;
}

std::string TqLogLvl::to_string(Level level)
{
    const auto it = log_levels_info_.find(level);
    return it == log_levels_info_.end() ? std::string("Unknown") : it->second;
}

namespace TqDestination {

TqLogger::~TqLogger() = default;

int TqLogger::write_log(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        if (!timestamp_)
            return write_log_impl(line);
        const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        std::tm local{};
        localtime_r(&now, &local);
        std::ostringstream stamped;
        stamped.imbue(std::locale::classic());
        stamped << '[' << std::put_time(&local, "%Y-%m-%d %X") << "] " << line;
        return write_log_impl(stamped.str());
    } catch (...) {
        return 1;
    }
}

int StdoutLogger::write_log_impl(const std::string& line)
{
    tq_unicout() << line;
    return 0;
}

int StderrLogger::write_log_impl(const std::string& line)
{
    tq_unicerr() << line;
    return 0;
}

FileLogger::FileLogger(std::string path) : path_(std::move(path)) {}

FileLogger::~FileLogger() = default;

void FileLogger::set_max_size(std::uint64_t mebibytes)
{
    // A size too large to count in bytes means "never rotate", not the
    // wrapped-around product (which may be 0: a rotation before every line).
    constexpr std::uint64_t kMost = UINT64_MAX / 1_MB;
    max_size_ = mebibytes > kMost ? UINT64_MAX : mebibytes * 1_MB;
}

void FileLogger::set_max_rotate(std::uint64_t count) { max_rotate_ = count; }

int FileLogger::write_log_impl(const std::string& line)
{
    try {
        boost::system::error_code ec;
        if (fs::exists(path_, ec)) {
            const auto size = fs::file_size(path_, ec);
            if (!ec && size > max_size_) {
                const int rc = log_rotate();
                if (rc != 0)
                    return rc;
            }
        }
        const int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            return 1;
        // One write per line keeps lines whole when processes share the file.
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = write(fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                close(fd);
                return 1;
            }
            done += static_cast<std::size_t>(n);
        }
        return close(fd) == 0 ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

namespace {

// Local wall-clock time counted as if it were UTC: seconds that step as the
// rotated names do, whatever the zone's offset does (a fall-back to winter
// time makes them go back an hour).
using WallSeconds = std::time_t;

WallSeconds wall_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    return timegm(&t);
}

// The time in a rotated name; none for a name that is not a valid time of
// a four-digit year.
std::optional<WallSeconds> wall_seconds(const std::array<long, 6>& stamp)
{
    if (stamp[0] > 9999 || std::any_of(stamp.begin() + 1, stamp.end(), [](long n) { return n > 60; }))
        return std::nullopt;
    std::tm t{};
    t.tm_year = static_cast<int>(stamp[0] - 1900);
    t.tm_mon = static_cast<int>(stamp[1] - 1);
    t.tm_mday = static_cast<int>(stamp[2]);
    t.tm_hour = static_cast<int>(stamp[3]);
    t.tm_min = static_cast<int>(stamp[4]);
    t.tm_sec = static_cast<int>(stamp[5]);
    const std::tm given = t;
    const WallSeconds seconds = timegm(&t);
    if (t.tm_year != given.tm_year || t.tm_mon != given.tm_mon || t.tm_mday != given.tm_mday ||
        t.tm_hour != given.tm_hour || t.tm_min != given.tm_min || t.tm_sec != given.tm_sec)
        return std::nullopt;
    return seconds;
}

std::string rotated_name(const std::string& path, WallSeconds when)
{
    std::tm t{};
    gmtime_r(&when, &t);
    return path + "." + std::to_string(t.tm_year + 1900) + "-" + std::to_string(t.tm_mon + 1) + "-" +
           std::to_string(t.tm_mday) + "H" + std::to_string(t.tm_hour) + "-" + std::to_string(t.tm_min) + "-" +
           std::to_string(t.tm_sec);
}

// Renames without replacing an existing file; EEXIST when the name is taken.
[[nodiscard]] int rename_no_replace(const std::string& from, const std::string& to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without RENAME_NOREPLACE.
    struct stat st;
    if (lstat(to.c_str(), &st) == 0)
        return EEXIST;
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string regex_escaped(const std::string& text)
{
    static const std::string special = ".[]{}()\\*+?|^$";
    std::string out;
    for (char c : text) {
        if (special.find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}

struct RotatedFile {
    fs::path path;
    std::time_t mtime;
    std::array<long, 6> stamp;  // the time in the name
    std::size_t listed;
};

// The rotated files of the log file live, in the order the directory lists them.
std::vector<RotatedFile> list_rotated(const fs::path& live)
{
    const boost::regex pattern(regex_escaped(live.filename().string()) +
                               "\\.([0-9]+)\\-([0-9]+)\\-([0-9]+)H([0-9]+)\\-([0-9]+)\\-([0-9]+)");
    fs::path dir = live.parent_path();
    if (dir.empty())
        dir = ".";
    std::vector<RotatedFile> rotated;
    boost::system::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        boost::system::error_code item_ec;
        if (!fs::is_regular_file(p, item_ec))
            continue;
        boost::smatch m;
        const std::string name = p.filename().string();
        if (!boost::regex_match(name, m, pattern))
            continue;
        const std::time_t mtime = fs::last_write_time(p, item_ec);
        if (item_ec)
            continue;
        RotatedFile file{p, mtime, {}, rotated.size()};
        for (std::size_t i = 0; i < 6; ++i) {
            try {
                file.stamp[i] = std::stol(m[static_cast<int>(i) + 1].str());
            } catch (...) {
                file.stamp[i] = 0;
            }
        }
        rotated.push_back(std::move(file));
    }
    return rotated;
}

// The first second to try for the live file's rotated name: the current
// local time. Rotated files last written in the same second as the live file
// (several rotations a second) tie with it in pruning, so the name then steps
// past theirs: among files of one modification time the names keep the
// order of rotation.
WallSeconds first_rotation_time(const std::vector<RotatedFile>& rotated, std::time_t live_mtime)
{
    WallSeconds first = wall_now();
    for (const RotatedFile& file : rotated) {
        if (file.mtime != live_mtime)
            continue;
        const std::optional<WallSeconds> named = wall_seconds(file.stamp);
        if (named && *named >= first)
            first = *named + 1;
    }
    return first;
}

// Names to try beyond the taken ones before the line is given up.
constexpr std::size_t kSpareNames = 3600;

} // namespace

int FileLogger::log_rotate()
{
    const fs::path live(path_);
    const std::vector<RotatedFile> before = list_rotated(live);
    boost::system::error_code ec;
    std::time_t live_mtime = fs::last_write_time(live, ec);
    if (ec)
        live_mtime = std::time(nullptr);
    // A name already taken (a rotated file, or another process rotating the
    // same file) moves to the next free second rather than replace it.
    const WallSeconds first = first_rotation_time(before, live_mtime);
    int rc = EEXIST;
    std::string moved_aside;
    for (std::size_t step = 0; step < before.size() + kSpareNames && rc == EEXIST; ++step) {
        moved_aside = rotated_name(path_, first + static_cast<WallSeconds>(step));
        rc = rename_no_replace(path_, moved_aside);
    }
    if (rc == ENOENT) {
        // Another process has just moved the file aside.
        return 0;
    }
    if (rc != 0)
        return rc;

    std::vector<RotatedFile> rotated = list_rotated(live);
    if (rotated.size() > max_rotate_) {
        // Newest first: the file just moved aside, whatever its time; then by
        // the time of the last line, and among equal times by the order of
        // rotation that the names keep.
        const fs::path newest = fs::path(moved_aside).filename();
        std::sort(rotated.begin(), rotated.end(), [&newest](const RotatedFile& a, const RotatedFile& b) {
            return std::make_tuple(a.path.filename() == newest, a.mtime, a.stamp, a.listed) >
                   std::make_tuple(b.path.filename() == newest, b.mtime, b.stamp, b.listed);
        });
        for (std::size_t i = static_cast<std::size_t>(max_rotate_); i < rotated.size(); ++i) {
            boost::system::error_code remove_ec;
            fs::remove(rotated[i].path, remove_ec);
        }
    }
    return 0;
}

std::unique_ptr<TqLogger> Stdout() { return std::make_unique<StdoutLogger>(); }

std::unique_ptr<TqLogger> Stderr() { return std::make_unique<StderrLogger>(); }

std::unique_ptr<TqLogger> File(const std::string& path) { return std::make_unique<FileLogger>(path); }

} // namespace TqDestination

void TqLogStream::read_settings_once()
{
    if (!read_config_)
        return;
    read_config_ = false;
    try {
        if (load_properties() < 1)
            set_properties(TqLogLvl::Info, 1, 10);
    } catch (...) {
        // The logger never throws; the defaults stay.
    }
}

void TqLogStream::start_message()
{
    try {
        if (!tag_.empty())
            buffer_ << tag_ << "[" << getpid() << "] ";
        buffer_ << TqLogLvl::to_string(level_) << ": ";
    } catch (...) {
    }
}

TqLogStream::~TqLogStream()
{
    try {
        write_message();
    } catch (...) {
    }
}

void TqLogStream::write_message()
{
    if ((global_log_level_ & level_) == 0 || !m_logging_enabled)
        return;

    auto first = log_level_mask_default_loggers_.begin();
    while (first != log_level_mask_default_loggers_.end() && (first->first & level_) == 0)
        ++first;
    const bool per_level = first != log_level_mask_default_loggers_.end() && !first->second.empty();

    if (own_loggers_.empty() && default_loggers_.empty() && !per_level)
        own_loggers_.push_back(TqDestination::Stdout());

    std::vector<TqDestination::TqLogger*> chosen;
    if (!own_loggers_.empty()) {
        for (auto& logger : own_loggers_)
            chosen.push_back(logger.get());
    } else if (per_level) {
        for (auto it = first; it != log_level_mask_default_loggers_.end(); ++it) {
            if ((it->first & level_) == 0)
                continue;
            for (auto& logger : it->second)
                chosen.push_back(logger.get());
        }
    } else {
        for (auto& logger : default_loggers_)
            chosen.push_back(logger.get());
    }

    static const std::map<TqLogLvl::Level, std::string> level_to_color = {
        {TqLogLvl::Error, "\x1b[1;31m"},
        {TqLogLvl::Warning, "\x1b[1;33m"},
        {TqLogLvl::Debug, "\x1b[1;97m"},
    };
    static const std::string reset = " \x1b[0m";

    for (auto* logger : chosen) {
        if (logger == nullptr)
            continue;
        std::string line;
        const auto colour = level_to_color.find(level_);
        if (colour != level_to_color.end()) {
            std::string text = buffer_.str();
            boost::algorithm::trim_all(text);
            line = colour->second;
            for (char c : text) {
                if (c == '\n')
                    line += reset + "\n" + colour->second;
                else
                    line += c;
            }
            line += reset + "\n";
        } else {
            line = buffer_.str();
        }
        // Result not looked at: a destination that can't write loses the
        // line for itself only; the others still get it.
        static_cast<void>(logger->write_log(line));
    }
}

int TqLogStream::load_properties()
{
    tq_config::ConfigFile settings;
    try {
        settings.load(kLoggerSettingsPath);
    } catch (const tq_config::WrongConfigException& e) {
        std::cerr << "Warning: TqLogStream config file is absent: " << e.what() << '\n';
        return 0;
    }
    for (const char* key : {"log_level", "log_file_max_size", "log_file_max_rotate"}) {
        if (!settings.variableExists(key)) {
            std::cerr << "Warning: TqLogStream config variable is absent: " << key << '\n';
            return 0;
        }
    }
    std::string level_name = settings["log_level"];
    boost::algorithm::trim_all(level_name);
    TqLogLvl::Level level = TqLogLvl::Info;
    TqLogLvl::from_string(level_name, level);
    global_log_level_ = TqLogLvl::get_mask(level);
    TqDestination::FileLogger::set_max_size(std::strtoumax(settings["log_file_max_size"].c_str(), nullptr, 10));
    TqDestination::FileLogger::set_max_rotate(std::strtoumax(settings["log_file_max_rotate"].c_str(), nullptr, 10));
    return 1;
}

void TqLogStream::set_properties(TqLogLvl::Level level, size_t max_size, size_t max_rotate)
{
    global_log_level_ = TqLogLvl::get_mask(level);
    TqDestination::FileLogger::set_max_size(max_size);
    TqDestination::FileLogger::set_max_rotate(max_rotate);
    try {
        tq_config::ConfigFile settings;
        settings.addComment("Logging level: Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4");
        settings.addVariable("log_level", TqLogLvl::to_string(level));
        settings.addComment("Maximum size of log file in Mb");
        settings.addVariable("log_file_max_size", std::to_string(max_size));
        settings.addComment("Number of stored log file rotations, log file itself is not included");
        settings.addVariable("log_file_max_rotate", std::to_string(max_rotate));
        // Result not looked at: not being able to rewrite the settings is
        // not worth a message.
        static_cast<void>(settings.save(kLoggerSettingsPath));
    } catch (...) {
        // The same for an exception on the way.
    }
}
