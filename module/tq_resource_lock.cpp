#include "module/tq_resource_lock.h"

#include <stdexcept>

#include "module/tq_module_stub.h"

namespace telvinor {
namespace module {

namespace {
constexpr const char* kArea = "resource lock files";
}

resource_lock_file_handler::resource_lock_file_handler(std::string module, std::string resource)
    : module_name_(std::move(module)), resource_name_(std::move(resource))
{
    tq_module_detail::log_not_available("resource_lock_file_handler", kArea);
    throw std::runtime_error("resource lock files are not available");
}

resource_lock_file_handler::~resource_lock_file_handler() = default;

std::string resource_lock_file_handler::make_lock_file_name(const std::string&, const std::string&)
{
    throw std::runtime_error("resource lock files are not available");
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
    throw std::runtime_error("resource lock files are not available");
}

bool resource_lock_file_handler::remove() const
{
    return resource_lock_file_path_.empty();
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
}

resource_file_lock::~resource_file_lock() = default;

resource_file_lock::resource_file_lock(resource_file_lock&& other) noexcept { swap(other); }

resource_file_lock& resource_file_lock::operator=(resource_file_lock&& other) noexcept
{
    swap(other);
    return *this;
}

bool resource_file_lock::try_lock()
{
    tq_module_detail::log_not_available("bool resource_file_lock::try_lock()", kArea);
    return false;
}

void resource_file_lock::lock()
{
    throw std::runtime_error("resource lock files are not available");
}

void resource_file_lock::unlock() {}

void resource_file_lock::swap(resource_file_lock& other) noexcept
{
    handler_.swap(other.handler_);
    file_lock_.swap(other.file_lock_);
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

std::string to_string(const digest_type&)
{
    throw std::runtime_error("resource lock files are not available");
}

namespace sha {

digest_type Hasher::operator()(std::string) const
{
    throw std::runtime_error("resource lock files are not available");
}

digest_type make_hash(std::string message) { return Hasher()(std::move(message)); }

} // namespace sha
} // namespace hash
} // namespace telvinor
