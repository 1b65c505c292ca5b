// greenplum.snap: the chain record's writer and reader, and the check of a
// record read back before its paths are used.

#include <cctype>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/filesystem.hpp>
#include <boost/serialization/collection_size_type.hpp>

#include "foundation/tq_logger.h"
#include "foundation/tq_quote.h"
#include "greenplum/tq_module_greenplum.h"

namespace {

constexpr const char* kSnapFileName = "/greenplum.snap";

// A record is a few hundred bytes per segment host; anything near this is
// not one of ours.
constexpr std::uintmax_t kMaxSnapFileSize = 16u * 1024 * 1024;

// Boost's text reader takes a string length or an element count as it
// stands and allocates for it at once. This one first checks that the rest
// of the text can hold it: a string needs its characters, an element of a
// collection at least one token and a blank.
class bounded_text_iarchive : public boost::archive::text_iarchive_impl<bounded_text_iarchive> {
public:
    explicit bounded_text_iarchive(std::istringstream& in)
        : boost::archive::text_iarchive_impl<bounded_text_iarchive>(in, 0)
    {
        init();
    }

    using boost::archive::text_iarchive_impl<bounded_text_iarchive>::load;

    void load(std::string& s)
    {
        std::size_t size = 0;
        *this->This() >> size;
        is.get();  // the blank between length and characters
        if (size > remaining())
            throw std::length_error("a string of " + std::to_string(size) + " characters where " +
                                    std::to_string(remaining()) + " are left");
        s.resize(size);
        if (size == 0)
            return;
        is.read(&s[0], static_cast<std::streamsize>(size));
        if (static_cast<std::size_t>(is.gcount()) != size)
            throw boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error);
    }

    void load(boost::serialization::collection_size_type& count)
    {
        std::size_t value = 0;
        load(value);
        if (value > (remaining() + 1) / 2)
            throw std::length_error("a collection of " + std::to_string(value) + " elements where " +
                                    std::to_string(remaining()) + " characters are left");
        count = boost::serialization::collection_size_type(value);
    }

private:
    std::size_t remaining() const
    {
        const std::streamsize left = is.rdbuf()->in_avail();
        return left > 0 ? static_cast<std::size_t>(left) : 0;
    }
};

std::vector<std::string> path_components(const std::string& path)
{
    std::vector<std::string> parts;
    std::string part;
    for (const char c : path) {
        if (c == '/') {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

bool is_plain_name(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.front() == '-')
        return false;
    for (const char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '_' && c != '-' && c != '.')
            return false;
    }
    return true;
}

bool is_timestamp(const std::string& text)
{
    if (text.size() != 14)
        return false;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

// The paths of a record are removed with everything below them: only a
// normalised absolute path of at least two components is taken (repeated
// slashes, as a -d ending in "/" gives, aside).
bool check_path(const std::string& what, const std::string& path, std::string& reason)
{
    const std::string collapsed = collapse_slashes(path);
    if (collapsed.empty() || collapsed == "/") {
        reason = what + " is empty or the root directory: '" + path + "'";
        return false;
    }
    if (path.find('\n') != std::string::npos || path.find('\0') != std::string::npos) {
        reason = what + " holds a line break or a NUL character";
        return false;
    }
    if (path.front() != '/') {
        reason = what + " is not an absolute path: '" + path + "'";
        return false;
    }
    const std::vector<std::string> parts = path_components(path);
    for (const auto& part : parts) {
        if (part == "..") {
            reason = what + " has a '..' component: '" + path + "'";
            return false;
        }
        if (part == ".") {
            reason = what + " has a '.' component: '" + path + "'";
            return false;
        }
    }
    if (parts.size() < 2) {
        reason = what + " has fewer than two components: '" + path + "'";
        return false;
    }
    return true;
}

} // namespace

// The reader's members that Boost keeps out of its headers' inline part.
template class boost::archive::basic_text_iarchive<bounded_text_iarchive>;
template class boost::archive::text_iarchive_impl<bounded_text_iarchive>;

std::string collapse_slashes(const std::string& path)
{
    std::string out;
    for (const char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        out += c;
    }
    if (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

bool is_valid_archive_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\n') == std::string::npos && name.find('\0') == std::string::npos;
}

bool validate_backup_dir_path(const std::string& path, std::string& reason)
{
    return check_path("the backup directory", path, reason);
}

bool validate_backup_metadata(const backup_metadata& record, std::string& reason)
{
    // The name goes to dropdb, createdb and gprestore: the tools would read
    // a leading "-" as an option, and a line break would end the command.
    if (record.dbname.empty() || record.dbname.front() == '-' || telvinor::has_control_character(record.dbname)) {
        reason = "the database name can't be used: '" + telvinor::printable(record.dbname) + "'";
        return false;
    }
    if (!check_path("the backup directory", record.backup_dir, reason))
        return false;
    if (!check_path("the master backup directory", record.master_backup_dir, reason))
        return false;
    if (!is_timestamp(record.timestamp)) {
        reason = "the backup timestamp is not 14 digits: '" + record.timestamp + "'";
        return false;
    }
    const std::string backup_dir = collapse_slashes(record.backup_dir);
    const std::string master_dir = collapse_slashes(record.master_backup_dir);
    const std::string prefix = backup_dir + "/";
    const std::vector<std::string> master_parts = path_components(master_dir);
    if (master_dir.compare(0, prefix.size(), prefix) != 0 || master_parts.empty() ||
        master_parts.back() != record.timestamp) {
        reason = "the master backup directory '" + record.master_backup_dir +
                 "' is not a directory named after the timestamp inside the backup directory '" +
                 record.backup_dir + "'";
        return false;
    }
    for (const auto& segment : record.segments) {
        if (!is_plain_name(segment.host)) {
            reason = "the segment host name is not plain: '" + segment.host + "'";
            return false;
        }
        for (const auto& name : segment.segment_names) {
            if (!is_plain_name(name)) {
                reason = "the segment name is not plain: '" + name + "'";
                return false;
            }
        }
    }
    return true;
}

int TqModuleGreenPlum::write_backup_metadata(const std::string& path)
{
    constexpr const char* kSig = "int TqModuleGreenPlum::write_backup_metadata(const string&)";
    std::ofstream file(path, std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
        TqLogStream(TqLogLvl::Error) << kSig << ": unable to open: " << path << std::endl;
        return 1;
    }
    std::ostringstream text;
    {
        boost::archive::text_oarchive archive(text);
        archive << current_metadata;
    }
    const std::string content = text.str();
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    file.close();
    // A short write would leave the chain without its record.
    if (file.fail()) {
        TqLogStream(TqLogLvl::Error) << kSig << ": unable to write: " << path << std::endl;
        return 1;
    }
    return 0;
}

int TqModuleGreenPlum::fill_backup_metadata()
{
    constexpr const char* kSig = "int TqModuleGreenPlum::fill_backup_metadata()";
    const std::string path = reference_snapshot_directory_path() + kSnapFileName;
    try {
        if (!boost::filesystem::exists(path)) {
            TqLogStream(TqLogLvl::Error) << kSig << ": file '" << path << "' doesn't exist" << std::endl;
            return 1;
        }
        std::ifstream file(path, std::ios::in | std::ios::binary);
        if (!file.is_open()) {
            TqLogStream(TqLogLvl::Error) << kSig << ": unable to open: " << path << std::endl;
            return 1;
        }
        const auto size = boost::filesystem::file_size(path);
        if (size > kMaxSnapFileSize) {
            TqLogStream(TqLogLvl::Error) << kSig << ": the file is too large for a backup record (" << size
                                         << " bytes): " << path << std::endl;
            return 1;
        }
        std::string content(static_cast<std::size_t>(size), '\0');
        file.read(&content[0], static_cast<std::streamsize>(size));
        content.resize(static_cast<std::size_t>(file.gcount()));
        std::istringstream text(content);
        {
            bounded_text_iarchive archive(text);
            archive >> reference_metadata;
        }
        file.close();
        return 0;
    } catch (const boost::filesystem::filesystem_error& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": boost::filesystem: " << e.what() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": std exception:" << e.what() << std::endl;
        return 1;
    }
}
