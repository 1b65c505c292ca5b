#pragma once
// Resource lock files: one file per (module, resource) pair under
// /opt/telvinor/var/telvinor-modules, locked with an advisory file lock so
// that two module processes never work on the same resource at once.

#include <array>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/interprocess/sync/file_lock.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

namespace telvinor {
namespace module {

class resource_lock_file_handler {
public:
    resource_lock_file_handler() = default;
    // Stores both names, computes the path and creates the file (throws what
    // create() throws).
    resource_lock_file_handler(std::string module, std::string resource);
    ~resource_lock_file_handler();

    resource_lock_file_handler(const resource_lock_file_handler&) = default;
    resource_lock_file_handler& operator=(const resource_lock_file_handler&) = default;
    resource_lock_file_handler(resource_lock_file_handler&&) = default;
    resource_lock_file_handler& operator=(resource_lock_file_handler&&) = default;

    static std::string make_lock_file_name(const std::string& module, const std::string& resource);
    static boost::filesystem::path make_lock_files_dir_path();
    static boost::filesystem::path make_lock_file_path(const std::string& name);

    // Creates the lock file (and its directory) when it does not exist.
    void create() const;
    // Deletes the lock file; true for an empty path.
    [[nodiscard]] bool remove() const;

    const std::string& module_name() const { return module_name_; }
    const std::string& resource_name() const { return resource_name_; }
    const boost::filesystem::path& resource_lock_file_path() const { return resource_lock_file_path_; }

    void swap(resource_lock_file_handler& other) noexcept;

private:
    std::string module_name_;
    std::string resource_name_;
    boost::filesystem::path resource_lock_file_path_;
};

class resource_file_lock {
public:
    resource_file_lock() = default;
    // Builds the handler (creating the file) and opens the file lock on it.
    resource_file_lock(std::string module, std::string resource);
    ~resource_file_lock();

    resource_file_lock(const resource_file_lock&) = delete;
    resource_file_lock& operator=(const resource_file_lock&) = delete;
    resource_file_lock(resource_file_lock&& other) noexcept;
    resource_file_lock& operator=(resource_file_lock&& other) noexcept;

    [[nodiscard]] bool try_lock();
    void lock();
    void unlock();
    void swap(resource_file_lock& other) noexcept;

    const resource_lock_file_handler& handler() const { return handler_; }
    const std::string& module_name() const { return handler_.module_name(); }
    const std::string& resource_name() const { return handler_.resource_name(); }
    const boost::filesystem::path& resource_lock_file_path() const { return handler_.resource_lock_file_path(); }
    boost::interprocess::file_lock& file_lock() { return file_lock_; }

private:
    // True when the path still names the file whose lock this object holds.
    bool names_locked_file() const;

    resource_lock_file_handler handler_;
    boost::interprocess::file_lock file_lock_;
    // The file lock's descriptor (owned by file_lock_), -1 when unknown.
    int lock_fd_ = -1;
};

class resource_file_scoped_lock {
public:
    using scoped_lock_type = boost::interprocess::scoped_lock<boost::interprocess::file_lock>;

    resource_file_scoped_lock() = default;
    explicit resource_file_scoped_lock(resource_file_lock& lock);
    resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::defer_lock_type);
    resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::accept_ownership_type);
    resource_file_scoped_lock(resource_file_lock& lock, boost::interprocess::try_to_lock_type);
    ~resource_file_scoped_lock();

    resource_file_scoped_lock(const resource_file_scoped_lock&) = delete;
    resource_file_scoped_lock& operator=(const resource_file_scoped_lock&) = delete;
    resource_file_scoped_lock(resource_file_scoped_lock&& other) noexcept;
    resource_file_scoped_lock& operator=(resource_file_scoped_lock&& other) noexcept;

    void swap(resource_file_scoped_lock& other) noexcept;
    bool owns() const { return scoped_lock_.owns(); }

private:
    scoped_lock_type scoped_lock_;
    resource_file_lock* lock_ = nullptr;
};

} // namespace module

namespace hash {

using digest_type = std::array<unsigned char, 32>;

// The digest's bytes from the last to the first, two lower-case hex digits each.
std::string to_string(const digest_type& digest);

namespace sha {

// HMAC over a SHA-256 prototype with the lock-name key.
struct Hasher {
    digest_type operator()(std::string message) const;
};

digest_type make_hash(std::string message);

} // namespace sha
} // namespace hash
} // namespace telvinor
