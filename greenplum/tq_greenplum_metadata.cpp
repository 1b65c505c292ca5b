// greenplum.snap: the chain record's writer and its reader, which bounds
// every length the file gives by what the file can hold.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <fstream>
#include <istream>
#include <sstream>
#include <streambuf>
#include <string>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/impl/basic_text_iarchive.ipp>
#include <boost/archive/impl/text_iarchive_impl.ipp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/filesystem.hpp>
#include <boost/serialization/collection_size_type.hpp>

#include "foundation/tq_descriptors.h"
#include "foundation/tq_file_modes.h"
#include "foundation/tq_logger.h"
#include "foundation/tq_utils_common.h"
#include "greenplum/tq_module_greenplum.h"

namespace {

// A record is a few hundred bytes per segment host; anything near this is
// not one of ours.
constexpr std::uintmax_t kMaxSnapFileSize = 16u * 1024 * 1024;

// The segment hosts and their segment directories together. The largest
// clusters have a few thousand segments, mirrors included, on hundreds of
// hosts; each element costs about a hundred bytes once loaded, so a file
// of tiny elements stays within a few tens of megabytes.
constexpr std::size_t kMaxRecordListElements = 100000;

// The file's text as the reader's stream, without a second copy of it.
class text_view : public std::streambuf {
public:
    explicit text_view(std::string& text) { setg(text.data(), text.data(), text.data() + text.size()); }
};

// Boost's text reader takes a string length or an element count as it
// stands and allocates for it at once. This one first checks that the rest
// of the text can hold it: a string needs its characters, an element of a
// collection at least one token and a blank. The counts of all the record's
// lists together are bounded too, since an element loaded costs many times
// the few characters it takes in the file.
class bounded_text_iarchive : public boost::archive::text_iarchive_impl<bounded_text_iarchive> {
public:
    explicit bounded_text_iarchive(std::istream& in)
        : boost::archive::text_iarchive_impl<bounded_text_iarchive>(in, 0)
    {
        init();
    }

    using boost::archive::text_iarchive_impl<bounded_text_iarchive>::load;

    void load(std::string& s) { load_string(s, nullptr); }

    // A string. For a bounded field, a length over its limit is refused
    // before a character is read.
    void load_string(std::string& s, const bounded_field* field)
    {
        std::size_t size = 0;
        *this->This() >> size;
        if (field != nullptr && size > field->limit)
            throw std::length_error(field->too_long(size));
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
        if (value > kMaxRecordListElements - list_elements_)
            throw std::length_error("a collection of " + std::to_string(value) + " elements after " +
                                    std::to_string(list_elements_) + ", more than the " +
                                    std::to_string(kMaxRecordListElements) + " a record's lists may hold");
        list_elements_ += value;
        count = boost::serialization::collection_size_type(value);
    }

private:
    std::size_t list_elements_ = 0;

    std::size_t remaining() const
    {
        const std::streamsize left = is.rdbuf()->in_avail();
        return left > 0 ? static_cast<std::size_t>(left) : 0;
    }
};

// The record's bounded fields, read by this reader: found by
// argument-dependent lookup from the records' serialize.
void load_bounded(bounded_text_iarchive& ar, const bounded_field& field)
{
    ar.load_string(field.value, &field);
}

// Reads the whole file open at fd, `size` bytes as fstat gave them (the
// file may be shorter by then); false with errno set when a read fails.
[[nodiscard]] bool read_whole_file(int fd, std::uintmax_t size, std::string& content)
{
    content.assign(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::read(fd, &content[done], content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    content.resize(done);
    return true;
}

} // namespace

// The reader's members that Boost keeps out of its headers' inline part.
template class boost::archive::basic_text_iarchive<bounded_text_iarchive>;
template class boost::archive::text_iarchive_impl<bounded_text_iarchive>;

int TqModuleGreenPlum::write_backup_metadata(const std::string& path)
{
    constexpr const char* kSig = "int TqModuleGreenPlum::write_backup_metadata(const string&)";
    tq_utils_common::unique_fd file;
    if (!tq_file_modes::open_for_writing(path, made_mode::file, false, file)) {
        TqLogStream(TqLogLvl::Error) << kSig << ": unable to open: " << path << std::endl;
        return 1;
    }
    std::ostringstream text;
    {
        boost::archive::text_oarchive archive(text);
        archive << current_metadata;
    }
    const std::string content = text.str();
    const bool written = tq_utils_common::write_all(file.get(), content.data(), content.size());
    // A short write would leave the chain without its record.
    if (!written || ::close(file.release()) != 0) {
        TqLogStream(TqLogLvl::Error) << kSig << ": unable to write: " << path << std::endl;
        return 1;
    }
    return 0;
}

int TqModuleGreenPlum::fill_backup_metadata()
{
    constexpr const char* kSig = "int TqModuleGreenPlum::fill_backup_metadata()";
    const std::string path = reference_snapshot_directory_path() + "/" + kSnapFileName;
    try {
        // Read from the descriptor it was checked on: not through a link,
        // and not a FIFO that would hold the run.
        tq_utils_common::unique_fd file;
        static_cast<void>(tq_descriptors::open_plain_file(path, file));  // errno tells why it did not open
        const int fd = file.get();
        if (fd < 0) {
            if (errno == ENOENT)
                TqLogStream(TqLogLvl::Error) << kSig << ": file '" << path << "' doesn't exist" << std::endl;
            else
                TqLogStream(TqLogLvl::Error) << kSig << ": unable to open: " << path << std::endl;
            return 1;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            TqLogStream(TqLogLvl::Error) << kSig << ": unable to open: " << path << std::endl;
            return 1;
        }
        const auto size = static_cast<std::uintmax_t>(st.st_size);
        if (size > kMaxSnapFileSize) {
            TqLogStream(TqLogLvl::Error) << kSig << ": the file is too large for a backup record (" << size
                                         << " bytes): " << path << std::endl;
            return 1;
        }
        std::string content;
        if (!read_whole_file(fd, size, content)) {
            TqLogStream(TqLogLvl::Error) << kSig << ": unable to read: " << path << ": " << std::strerror(errno)
                                         << std::endl;
            return 1;
        }
        text_view view(content);
        std::istream text(&view);
        {
            bounded_text_iarchive archive(text);
            archive >> reference_metadata;
        }
        return 0;
    } catch (const boost::filesystem::filesystem_error& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": boost::filesystem: " << e.what() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ": std exception:" << e.what() << std::endl;
        return 1;
    }
}

int TqModuleGreenPlum::load_reference_metadata()
{
    if (!reference_metadata_status)
        reference_metadata_status = fill_backup_metadata();
    return *reference_metadata_status;
}

bool TqModuleGreenPlum::read_reference_record(const char* sig)
{
    if (load_reference_metadata() != 0) {
        TqLogStream(TqLogLvl::Error) << sig << ": unable to get backup metadata from the reference snapshot"
                                     << std::endl;
        return false;
    }
    std::string reason;
    if (!validate_backup_metadata(reference_metadata, reason)) {
        TqLogStream(TqLogLvl::Error) << sig << ": the reference snapshot holds an unusable record: " << reason
                                     << std::endl;
        return false;
    }
    return true;
}
