// The gzip member of a snapshot file: its header read here, its deflate
// data inflated raw by zlib, its trailer checked here, so that each part is
// bounded as it is read and each read of the file may stop the unpack.

#include "module/tq_gzip_member.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tq_snapshot_reader {

namespace {

// The header's flags (FTEXT, 0x01, says nothing the reader uses).
constexpr unsigned kHeaderCrc = 0x02;
constexpr unsigned kExtra = 0x04;
constexpr unsigned kName = 0x08;
constexpr unsigned kComment = 0x10;
constexpr unsigned kReserved = 0xe0;
constexpr unsigned kDeflate = 8;

// The header at its largest: ID, method, flags, time, extra flags and OS;
// the extra field with its length, the name and the comment with their
// ends; the header's checksum.
constexpr std::uintmax_t kHeaderMost = 10 + (2 + kGzipFieldBudget) + 2 * (kGzipFieldBudget + 1) + 2;
// The CRC-32 and the length.
constexpr std::uintmax_t kTrailer = 8;

// What deflate makes of `n` bytes at most with zlib's default settings
// (zlib's own bound): stored blocks of 16 KiB, five bytes each, and a few
// more. GNU gzip's stored blocks are 32 KiB.
std::uintmax_t deflated_bound(std::uintmax_t n) { return n + (n >> 12) + (n >> 14) + (n >> 25) + 7; }

std::string header_field_name(unsigned flag)
{
    switch (flag) {
    case kExtra:
        return "extra field";
    case kName:
        return "file name";
    default:
        return "comment";
    }
}

} // namespace

std::uintmax_t gzip_member_bound(std::uintmax_t tar_bytes)
{
    return kHeaderMost + deflated_bound(tar_bytes) + kTrailer;
}

gzip_member::gzip_member(int fd, std::uintmax_t tar_bound, const std::function<bool()>& go_on)
    : fd_(fd), tar_bound_(tar_bound), file_bound_(gzip_member_bound(tar_bound)), go_on_(go_on)
{
}

gzip_member::~gzip_member()
{
    if (started_)
        inflateEnd(&z_);
}

// The next block of the file: false at its end, when it can't be read,
// when it is longer than the member may be, or when told to stop.
bool gzip_member::fill()
{
    for (;;) {
        if (go_on_ && !go_on_()) {
            stopped_ = true;
            return false;
        }
        const ssize_t n = ::read(fd_, in_, sizeof in_);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            problem_ = "it can't be read: " + std::string(std::strerror(errno));
            return false;
        }
        read_ += static_cast<std::uintmax_t>(n);
        if (read_ > file_bound_) {
            problem_ = "it is longer than the " + std::to_string(file_bound_) +
                       " bytes its members may take compressed";
            return false;
        }
        z_.next_in = in_;
        z_.avail_in = static_cast<uInt>(n);
        return n > 0;
    }
}

// One byte of the file, counted into the header's checksum while the header
// is read; false as fill().
bool gzip_member::take(unsigned char& byte)
{
    if (z_.avail_in == 0 && !fill())
        return false;
    byte = *z_.next_in++;
    --z_.avail_in;
    if (!started_)
        crc_ = crc32(crc_, &byte, 1);
    return true;
}

bool gzip_member::start()
{
    unsigned char magic[2] = {0, 0};
    const bool taken = take(magic[0]) && take(magic[1]);
    if (stopped_ || !problem_.empty())
        return false;
    if (!taken || magic[0] != 0x1f || magic[1] != 0x8b) {
        problem_ = "it is not a gzip-compressed file";
        return false;
    }
    // Method, flags, time, extra flags, OS.
    unsigned char fixed[8];
    for (auto& byte : fixed) {
        if (!take(byte))
            return cut_short();
    }
    const unsigned flags = fixed[1];
    if (fixed[0] != kDeflate) {
        problem_ = "its gzip data is damaged: unknown compression method";
        return false;
    }
    if ((flags & kReserved) != 0) {
        problem_ = "its gzip data is damaged: unknown header flags set";
        return false;
    }
    for (const unsigned field : {kExtra, kName, kComment}) {
        if ((flags & field) != 0 && !take_header_field(field))
            return false;
    }
    if ((flags & kHeaderCrc) != 0) {
        const uLong expected = crc_ & 0xffff;
        unsigned char crc[2];
        if (!take(crc[0]) || !take(crc[1]))
            return cut_short();
        if ((crc[0] + (uLong{crc[1]} << 8u)) != expected) {
            problem_ = "its gzip data is damaged: header crc mismatch";
            return false;
        }
    }
    // The deflate data alone: the header was read here, the trailer is too.
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) {
        problem_ = "it can't be read: out of memory";
        return false;
    }
    started_ = true;
    crc_ = crc32(0L, Z_NULL, 0);
    return true;
}

bool gzip_member::cut_short()
{
    if (!stopped_ && problem_.empty())
        problem_ = "it ends before its gzip trailer";
    return false;
}

// Takes one optional field of the header, the extra field by its two-byte
// length, the others to their zero byte, within the field's budget.
bool gzip_member::take_header_field(unsigned field)
{
    const auto too_long = [&]() {
        problem_ = "its gzip header's " + header_field_name(field) + " is longer than " +
                   std::to_string(kGzipFieldBudget) + " bytes";
        return false;
    };
    unsigned char byte = 0;
    if (field == kExtra) {
        unsigned char length[2];
        if (!take(length[0]) || !take(length[1]))
            return cut_short();
        const std::size_t size = length[0] + (length[1] << 8u);
        if (size > kGzipFieldBudget)
            return too_long();
        for (std::size_t i = 0; i < size; ++i) {
            if (!take(byte))
                return cut_short();
        }
        return true;
    }
    for (std::size_t size = 0;; ++size) {
        if (!take(byte))
            return cut_short();
        if (byte == 0)
            return true;
        if (size == kGzipFieldBudget)
            return too_long();
    }
}

void gzip_member::inflate_failed(int status)
{
    if (status == Z_MEM_ERROR)
        problem_ = "it can't be read: out of memory";
    else
        problem_ = "its gzip data is damaged: " +
                   (z_.msg != nullptr ? std::string(z_.msg) : "status " + std::to_string(status));
}

long gzip_member::read(unsigned char* out, std::size_t want)
{
    if (ended_ || want == 0)
        return 0;
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(want);
    // Input that yields nothing (empty stored blocks) is read block by
    // block, each read asking whether to go on, within the file's bound.
    while (z_.avail_out == want && !ended_) {
        if (z_.avail_in == 0 && !fill()) {
            cut_short();
            return -1;
        }
        const int status = inflate(&z_, Z_NO_FLUSH);
        if (status == Z_STREAM_END) {
            ended_ = true;
        } else if (status != Z_OK) {
            inflate_failed(status);
            return -1;
        }
    }
    const std::size_t n = want - z_.avail_out;
    crc_ = crc32(crc_, out, static_cast<uInt>(n));
    produced_ += n;
    if (produced_ > tar_bound_) {
        problem_ = "its tar is longer than the " + std::to_string(tar_bound_) + " bytes its members may take";
        return -1;
    }
    // At the member's end, whatever the tar inside says.
    if (ended_ && !(take_trailer() && nothing_after()))
        return -1;
    return static_cast<long>(n);
}

bool gzip_member::take_trailer()
{
    unsigned char trailer[kTrailer];
    for (auto& byte : trailer) {
        if (!take(byte))
            return cut_short();
    }
    const auto word = [&](std::size_t at) {
        return trailer[at] + (uLong{trailer[at + 1]} << 8u) + (uLong{trailer[at + 2]} << 16u) +
               (uLong{trailer[at + 3]} << 24u);
    };
    if (word(0) != crc_) {
        problem_ = "its gzip checksum does not match";
        return false;
    }
    if (word(4) != (produced_ & 0xffffffffu)) {
        problem_ = "its gzip length does not match";
        return false;
    }
    return true;
}

// The end of the file follows the member: false, naming what follows.
bool gzip_member::nothing_after()
{
    unsigned char first = 0;
    if (!take(first))
        return !stopped_ && problem_.empty();
    unsigned char second = 0;
    const bool member = first == 0x1f && take(second) && second == 0x8b;
    if (stopped_)
        return false;
    problem_ = member ? "it holds more than one gzip member" : "it has data after its gzip member";
    return false;
}

bool gzip_member::finish()
{
    unsigned char sink[kBlock];
    while (!ended_) {
        if (read(sink, sizeof sink) < 0)
            return false;
    }
    return !stopped_ && problem_.empty();
}

} // namespace tq_snapshot_reader
