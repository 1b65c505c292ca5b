#pragma once
// Per-message logging. One TqLogStream per message:
//
//     TqLogStream(TqLogLvl::Error) << kSig << ": copy failed" << std::endl;
//
// The destructor writes the message to the destinations that the routing
// tables give for its level. The logger settings file is read by the first
// message of the process.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// Standard output and standard error, as the log destinations write them.
std::ostream& tq_unicout();
std::ostream& tq_unicerr();

constexpr unsigned long long operator""_KB(unsigned long long v) { return v * 1024ULL; }
constexpr unsigned long long operator""_MB(unsigned long long v) { return v * 1024ULL * 1024ULL; }

class TqLogLvl {
public:
    enum Level : std::uint32_t {
        Error = 0x1,
        Warning = 0x2,
        Info = 0x4,
        Debug = 0x8,
        Debug1 = 0x10,
        Debug2 = 0x20,
        Debug3 = 0x40,
        Debug4 = 0x80,
        FuncBase = 0x100,
        FuncDetail = 0x200,
        FuncCycle = 0x400,
        FuncAny = 0x800,
        Measure = 0x10000,
        SqlReq = 0x20000,
    };

    enum MaskLevel : std::uint32_t {
        ErrorMask = 0x1,
        WarningMask = 0x3,
        InfoMask = 0x7,
        DebugMask = 0xF,
        Debug1Mask = 0x1F,
        Debug2Mask = 0x3F,
        Debug3Mask = 0x7F,
        Debug4Mask = 0xFF,
        FuncAll = 0xF00,
    };

    // The first mask sharing a bit with a level; other values unchanged.
    static unsigned get_mask(Level level);
    // The name of a level or mask value, "Unknown" when it has none.
    static std::string to_string(Level level);
    // Exact, case-sensitive lookup of a name; out is left alone on a miss.
    template <class T>
    static bool from_string(const std::string& name, T& out)
    {
        for (const auto& entry : log_levels_info_) {
            if (entry.second == name) {
                out = static_cast<T>(entry.first);
                return true;
            }
        }
        return false;
    }

    static const std::map<unsigned, std::string> log_levels_info_;

private:
    static std::map<unsigned, std::string> build_names();
};

// Inline so that it is built before any later static of a file that logs.
inline const std::map<unsigned, std::string> TqLogLvl::log_levels_info_ = TqLogLvl::build_names();

namespace TqDestination {

class TqLogger {
public:
    TqLogger() = default;
    virtual ~TqLogger();
    TqLogger(const TqLogger&) = delete;
    TqLogger& operator=(const TqLogger&) = delete;

    // Puts "[<local time>] " in front of the line and writes it; 0 = written.
    [[nodiscard]] int write_log(const std::string& line);

protected:
    [[nodiscard]] virtual int write_log_impl(const std::string& line) = 0;

private:
    std::mutex mutex_;
    bool timestamp_ = true;
};

class StdoutLogger : public TqLogger {
protected:
    int write_log_impl(const std::string& line) override;
};

class StderrLogger : public TqLogger {
protected:
    int write_log_impl(const std::string& line) override;
};

// A log file rotated by size: above max_size() bytes it is renamed to
// "<path>.Y-M-DHh-m-s" and only the max_rotate() newest rotated files are kept.
class FileLogger : public TqLogger {
public:
    explicit FileLogger(std::string path);
    ~FileLogger() override;

    static void set_max_size(std::uint64_t mebibytes);
    static void set_max_rotate(std::uint64_t count);
    static std::uint64_t max_size() { return max_size_; }
    static std::uint64_t max_rotate() { return max_rotate_; }

    const std::string& path() const { return path_; }

protected:
    int write_log_impl(const std::string& line) override;

private:
    [[nodiscard]] int log_rotate();

    std::string path_;
    static inline std::uint64_t max_size_ = 1_MB;
    static inline std::uint64_t max_rotate_ = 10;
};

std::unique_ptr<TqLogger> Stdout();
std::unique_ptr<TqLogger> Stderr();
std::unique_ptr<TqLogger> File(const std::string& path);

} // namespace TqDestination

class TqLogStream {
public:
    using LoggerPtr = std::unique_ptr<TqDestination::TqLogger>;
    using LoggerList = std::vector<LoggerPtr>;

    // Loggers are handed over as rvalue unique_ptrs to a TqLogger.
    template <class L>
    static constexpr bool is_logger_rvalue()
    {
        return !std::is_lvalue_reference_v<L> && std::is_constructible_v<LoggerPtr, L&&>;
    }

    // Optional loggers replace the routing tables for this one message.
    template <class... Loggers>
    explicit TqLogStream(TqLogLvl::Level level, Loggers&&... loggers) : level_(level)
    {
        static_assert((is_logger_rvalue<Loggers>() && ...),
                      "TqLogStream takes std::unique_ptr<TqDestination::TqLogger> by rvalue");
        read_settings_once();
        (own_loggers_.push_back(std::forward<Loggers>(loggers)), ...);
        start_message();
    }
    ~TqLogStream();

    TqLogStream(const TqLogStream&) = delete;
    TqLogStream& operator=(const TqLogStream&) = delete;

    template <class T>
    TqLogStream& operator<<(T&& value)
    {
        // A std::string goes in as its C string: the text ends at a NUL.
        if constexpr (std::is_same_v<std::decay_t<T>, std::string>)
            buffer_ << value.c_str();
        else
            buffer_ << std::forward<T>(value);
        return *this;
    }
    TqLogStream& operator<<(std::ostream& (*manipulator)(std::ostream&))
    {
        manipulator(buffer_);
        return *this;
    }

    // Replaces the destinations of every level without per-level ones.
    template <class... Loggers>
    static void set_default_loggers(Loggers&&... loggers)
    {
        static_assert((is_logger_rvalue<Loggers>() && ...),
                      "loggers are std::unique_ptr<TqDestination::TqLogger>");
        default_loggers_.clear();
        (default_loggers_.push_back(std::forward<Loggers>(loggers)), ...);
    }

    // Sets the destinations of a level (or mask) key; a message reaches every
    // key that shares a bit with its level.
    template <class... Loggers>
    static void set_log_level_logger(TqLogLvl::Level key, Loggers&&... loggers)
    {
        static_assert((is_logger_rvalue<Loggers>() && ...),
                      "loggers are std::unique_ptr<TqDestination::TqLogger>");
        LoggerList& list = log_level_mask_default_loggers_[static_cast<TqLogLvl::MaskLevel>(key)];
        list.clear();
        (list.push_back(std::forward<Loggers>(loggers)), ...);
    }

    // Reads "/opt/telvinor/etc/tq_logger.config": 1 when applied, 0 when the
    // file or one of its keys is missing (a warning on standard error).
    [[nodiscard]] static int load_properties();
    // Applies level, size (MiB) and rotation count and rewrites the settings
    // file with them.
    static void set_properties(TqLogLvl::Level level, size_t max_size, size_t max_rotate);

    static inline std::uint32_t global_log_level_ = TqLogLvl::InfoMask;
    static inline bool m_logging_enabled = true;
    static inline bool read_config_ = true;
    static inline std::string tag_;
    static inline LoggerList default_loggers_;
    static inline std::map<TqLogLvl::MaskLevel, LoggerList> log_level_mask_default_loggers_;

private:
    static void read_settings_once();
    void start_message();
    void write_message();

    std::stringstream buffer_;
    TqLogLvl::Level level_;
    LoggerList own_loggers_;
};
