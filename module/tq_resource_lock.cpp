#include "module/tq_resource_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <boost/interprocess/exceptions.hpp>

#include "cppcrypto/hmac.h"
#include "cppcrypto/sha256.h"
#include "foundation/tq_logger.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_secrets.h"

namespace fs = boost::filesystem;

namespace telvinor {
namespace module {

namespace {

constexpr std::size_t hash_substr_length = 8;
// How often a lock file that vanished or was replaced under us is opened anew.
constexpr int kOpenAttempts = 5;

std::string quoted(const std::string& value) { return telvinor::as_quoted(value); }
using telvinor::path_text;

// The descriptors open in this process now.
std::set<int> open_descriptors()
{
    std::set<int> fds;
    if (DIR* dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            const int fd = std::atoi(entry->d_name);
            if (fd != own)
                fds.insert(fd);
        }
        closedir(dir);
    }
    return fds;
}

// Opens the file lock on path and finds the descriptor it holds (the one that
// appeared while it opened: the process has a single thread), so that the
// locked file can be compared with what the path names later.
[[nodiscard]] int open_file_lock(const fs::path& path, boost::interprocess::file_lock& lock)
{
    const std::set<int> before = open_descriptors();
    boost::interprocess::file_lock opened(path.generic_string().c_str());
    lock.swap(opened);
    for (const int fd : open_descriptors()) {
        if (before.count(fd) == 0) {
            // Children started later must not keep the lock file open.
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            return fd;
        }
    }
    return -1;
}

} // namespace

resource_lock_file_handler::resource_lock_file_handler(std::string module, std::string resource)
    : module_name_(std::move(module)), resource_name_(std::move(resource))
{
    resource_lock_file_path_ = make_lock_file_path(make_lock_file_name(module_name_, resource_name_));
    create();
}

resource_lock_file_handler::~resource_lock_file_handler() = default;

std::string resource_lock_file_handler::make_lock_file_name(const std::string& module, const std::string& resource)
{
    const std::string text = hash::to_string(hash::sha::make_hash(module + resource));
    TqLogStream(TqLogLvl::Debug) << "module " << quoted(module) << " resource " << quoted(resource)
                                 << " hash string is " << text << "." << " will be truncated to "
                                 << hash_substr_length << " characters at begin." << std::endl;
    return "Telvinor_MOD_mutex_" + text.substr(0, hash_substr_length);
}

boost::filesystem::path resource_lock_file_handler::make_lock_files_dir_path()
{
    return boost::filesystem::path("/opt/telvinor") / "var" / "telvinor-modules";
}

boost::filesystem::path resource_lock_file_handler::make_lock_file_path(const std::string& name)
{
    return make_lock_files_dir_path() / name;
}

void resource_lock_file_handler::create() const
{
    boost::system::error_code ec;
    if (fs::exists(resource_lock_file_path_, ec))
        return;

    const fs::path parent = resource_lock_file_path_.parent_path();
    if (!parent.empty() && !fs::is_directory(parent, ec)) {
        // Another run may create the directory at the same moment: what
        // counts is that it is there afterwards.
        fs::create_directories(parent, ec);
        if (!fs::is_directory(parent, ec)) {
            TqLogStream(TqLogLvl::Error) << "lock file parent directories creation at " << path_text(parent)
                                         << " fails!" << std::endl;
            throw std::runtime_error("unable to prepare resources lock file parent directories");
        }
    }

    // Never truncates: a run that got here second must not touch the file
    // another run already uses.
    const int fd = ::open(resource_lock_file_path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        TqLogStream(TqLogLvl::Error) << "lock file " << path_text(resource_lock_file_path_) << " for module "
                                     << quoted(module_name_) << " with resource " << quoted(resource_name_)
                                     << " creation fails!" << std::endl;
        throw std::runtime_error("unable to create lock file");
    }
    ::close(fd);
}

bool resource_lock_file_handler::remove() const
{
    if (resource_lock_file_path_.empty())
        return true;
    boost::system::error_code ec;
    if (fs::remove(resource_lock_file_path_, ec) && !ec)
        return true;
    TqLogStream(TqLogLvl::Error) << "unable to remove lock file " << path_text(resource_lock_file_path_)
                                 << " for module " << quoted(module_name_) << " with resource "
                                 << quoted(resource_name_) << " (" << ec.to_string() << ")!" << std::endl;
    return false;
}

void resource_lock_file_handler::swap(resource_lock_file_handler& other) noexcept
{
    module_name_.swap(other.module_name_);
    resource_name_.swap(other.resource_name_);
    resource_lock_file_path_.swap(other.resource_lock_file_path_);
}

resource_file_lock::resource_file_lock(std::string module, std::string resource)
    : handler_(std::move(module), std::move(resource))
{
    // The file may be removed by a run that releases it between its creation
    // and the opening here: create it again and retry.
    for (int attempt = 1;; ++attempt) {
        try {
            lock_fd_ = open_file_lock(handler_.resource_lock_file_path(), file_lock_);
            return;
        } catch (const boost::interprocess::interprocess_exception&) {
            if (attempt >= kOpenAttempts)
                throw;
        }
        handler_.create();
    }
}

resource_file_lock::~resource_file_lock()
{
    try {
        if (!module_name().empty() && !resource_name().empty() && !resource_lock_file_path().empty() &&
            file_lock_.try_lock()) {
            // Only remove the file this object locked, never one that another
            // run created at the same path since.
            if (names_locked_file()) {
                TqLogStream(TqLogLvl::Debug)
                    << "resource_file_lock dtor:" << " module " << quoted(module_name()) << ", resource "
                    << quoted(resource_name()) << ", file lock path " << path_text(resource_lock_file_path())
                    << " -> try remove..." << std::endl;
                // Result not looked at: remove() logs its own failure, and a
                // file left behind is reused by the next run.
                static_cast<void>(handler_.remove());
            }
            unlock();
        }
    } catch (const std::exception& e) {
        try {
            TqLogStream(TqLogLvl::Error) << "file lock releasing fails (" << e.what() << ")!" << std::endl;
        } catch (...) {
        }
    } catch (...) {
    }
}

resource_file_lock::resource_file_lock(resource_file_lock&& other) noexcept { swap(other); }

resource_file_lock& resource_file_lock::operator=(resource_file_lock&& other) noexcept
{
    swap(other);
    return *this;
}

bool resource_file_lock::names_locked_file() const
{
    // Without /proc the descriptor is unknown: trust the path as before.
    if (lock_fd_ < 0)
        return true;
    struct stat held = {};
    struct stat named = {};
    if (::fstat(lock_fd_, &held) != 0 || ::stat(resource_lock_file_path().c_str(), &named) != 0)
        return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool resource_file_lock::try_lock()
{
    // A lock file that cannot be made or opened again is not ours: the run
    // reports the resource busy rather than leaving with an exception.
    try {
        for (int attempt = 1;; ++attempt) {
            if (!file_lock_.try_lock())
                return false;
            // The path still names the file we locked: the lock is real.
            if (names_locked_file())
                return true;
            // The holder removed the file after we opened it, and someone may
            // have created a new one: a lock on the old file excludes nobody.
            file_lock_.unlock();
            if (attempt >= kOpenAttempts)
                return false;
            handler_.create();
            boost::interprocess::file_lock reopened;
            file_lock_.swap(reopened);
            lock_fd_ = -1;
            lock_fd_ = open_file_lock(resource_lock_file_path(), file_lock_);
        }
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << "file lock taking fails (" << e.what() << ")!" << std::endl;
        return false;
    }
}

void resource_file_lock::lock()
{
    file_lock_.lock();
}

void resource_file_lock::unlock()
{
    file_lock_.unlock();
}

void resource_file_lock::swap(resource_file_lock& other) noexcept
{
    handler_.swap(other.handler_);
    file_lock_.swap(other.file_lock_);
    std::swap(lock_fd_, other.lock_fd_);
}

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock)
    : scoped_lock_(lock.file_lock()), lock_(&lock)
{
}

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::defer_lock_type)
    : scoped_lock_(lock.file_lock(), boost::interprocess::defer_lock), lock_(&lock)
{
}

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock,
                                                     boost::interprocess::accept_ownership_type)
    : scoped_lock_(lock.file_lock(), boost::interprocess::accept_ownership), lock_(&lock)
{
}

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::try_to_lock_type)
    : scoped_lock_(lock.file_lock(), boost::interprocess::try_to_lock), lock_(&lock)
{
}

resource_file_scoped_lock::~resource_file_scoped_lock() = default;

resource_file_scoped_lock::resource_file_scoped_lock(resource_file_scoped_lock&& other) noexcept { swap(other); }

resource_file_scoped_lock& resource_file_scoped_lock::operator=(resource_file_scoped_lock&& other) noexcept
{
    swap(other);
    return *this;
}

void resource_file_scoped_lock::swap(resource_file_scoped_lock& other) noexcept
{
    scoped_lock_.swap(other.scoped_lock_);
    std::swap(lock_, other.lock_);
}

} // namespace module

namespace hash {

std::string to_string(const digest_type& digest)
{
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (auto it = digest.rbegin(); it != digest.rend(); ++it) {
        text += kHex[*it >> 4];
        text += kHex[*it & 0x0f];
    }
    return text;
}

namespace sha {

digest_type Hasher::operator()(std::string message) const
{
    cppcrypto::hmac mac(cppcrypto::sha256(), reinterpret_cast<const unsigned char*>(telvinor::kHmacSalt),
                        telvinor::kHmacSaltLength);
    digest_type digest{};
    mac.hash_string(message, digest.data());
    return digest;
}

digest_type make_hash(std::string message) { return Hasher()(std::move(message)); }

} // namespace sha
} // namespace hash
} // namespace telvinor
