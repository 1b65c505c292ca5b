#include "foundation/tq_logger.h"
#include <iostream>
std::ostream& tq_unicout() { return std::cout; }
std::ostream& tq_unicerr() { return std::cerr; }
unsigned TqLogLvl::get_mask(Level level) { return level; }
std::string TqLogLvl::to_string(Level) { return "Unknown"; }
std::map<unsigned, std::string> TqLogLvl::build_names() { return {}; }
namespace TqDestination {
TqLogger::~TqLogger() = default;
int TqLogger::write_log(const std::string& line) { return write_log_impl(line); }
int StdoutLogger::write_log_impl(const std::string& line) { tq_unicout() << line; return 0; }
int StderrLogger::write_log_impl(const std::string& line) { tq_unicerr() << line; return 0; }
FileLogger::FileLogger(std::string path) : path_(std::move(path)) {}
FileLogger::~FileLogger() = default;
void FileLogger::set_max_size(std::uint64_t n) { max_size_ = n * 1_MB; }
void FileLogger::set_max_rotate(std::uint64_t n) { max_rotate_ = n; }
int FileLogger::write_log_impl(const std::string&) { return 1; }
int FileLogger::log_rotate() { return 0; }
std::unique_ptr<TqLogger> Stdout() { return std::make_unique<StdoutLogger>(); }
std::unique_ptr<TqLogger> Stderr() { return std::make_unique<StderrLogger>(); }
std::unique_ptr<TqLogger> File(const std::string& path) { return std::make_unique<FileLogger>(path); }
}
TqLogStream::~TqLogStream() {}
int TqLogStream::load_properties() { return 0; }
void TqLogStream::set_properties(TqLogLvl::Level, size_t, size_t) {}
void TqLogStream::read_settings_once() {}
void TqLogStream::start_message() {}
void TqLogStream::write_message() const {}
