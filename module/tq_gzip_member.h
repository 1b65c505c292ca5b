#pragma once
// The one gzip member of a snapshot file, read as `tar czf` writes it: a
// header whose optional fields are bounded, deflate data no longer than
// the tar they may carry could take, the trailer's CRC-32 and length
// checked, and nothing after it. Each read of the file asks first whether
// to go on.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tq_snapshot_reader {

// What each optional field of the gzip header (extra field, file name,
// comment) may take. tar czf writes none of them; a file name of a path's
// length is the most any gzip writes.
inline constexpr std::size_t kGzipFieldBudget = 4096;

// The most a gzip member of a tar of `tar_bytes` takes: the header with
// each field at its budget, the data in stored blocks (what deflate falls
// back on), the trailer.
[[nodiscard]] std::uintmax_t gzip_member_bound(std::uintmax_t tar_bytes);

class gzip_member {
public:
    // The member in the file open at `fd`, whose tar may take `tar_bound`
    // bytes; `go_on` is asked before each read of the file.
    gzip_member(int fd, std::uintmax_t tar_bound, const std::function<bool()>& go_on);
    ~gzip_member();
    gzip_member(const gzip_member&) = delete;
    gzip_member& operator=(const gzip_member&) = delete;

    // Reads the header: false with the reason, or when stopped.
    [[nodiscard]] bool start();
    // Up to `want` bytes of the tar into `out`: their count, 0 at the end of
    // the member (its trailer checked and nothing after it), -1 with the
    // reason in problem(), or when stopped.
    [[nodiscard]] long read(unsigned char* out, std::size_t want);
    // Reads on to the end of the member: false with the reason, or when
    // stopped.
    [[nodiscard]] bool finish();
    // go_on said stop.
    bool stopped() const { return stopped_; }
    const std::string& problem() const { return problem_; }

private:
    static constexpr std::size_t kBlock = 64 * 1024;

    [[nodiscard]] bool fill();
    [[nodiscard]] bool take(unsigned char& byte);
    [[nodiscard]] bool take_header_field(unsigned field);
    // The file ended before the member did: false, with that reason unless
    // there is one already.
    bool cut_short();
    [[nodiscard]] bool take_trailer();
    [[nodiscard]] bool nothing_after();
    void inflate_failed(int status);

    int fd_;
    std::uintmax_t tar_bound_;
    std::uintmax_t file_bound_;
    const std::function<bool()>& go_on_;
    z_stream z_{};
    bool started_ = false;
    bool ended_ = false;
    bool stopped_ = false;
    std::uintmax_t read_ = 0;       // bytes of the file read
    std::uintmax_t produced_ = 0;   // bytes of the tar
    uLong crc_ = 0;                 // of the header, then of the tar
    std::string problem_;
    unsigned char in_[kBlock];
};

} // namespace tq_snapshot_reader
