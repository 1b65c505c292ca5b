#include "module/tests/crafted_tar.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace module_test {

namespace {

// A header field: `value` in octal digits and a NUL, `width` bytes in all.
std::string octal(std::uintmax_t value, std::size_t width)
{
    char text[32];
    std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
    return std::string(text, width - 1) + '\0';
}

void put(std::string& block, std::size_t at, const std::string& field) { block.replace(at, field.size(), field); }

// `value`'s lowest `bytes` bytes, the lowest first.
std::string little_endian(std::uintmax_t value, std::size_t bytes)
{
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}

// A sparse member "./s" of `blocks` one-byte pieces two bytes apart.
std::string sparse_data(std::size_t blocks) { return padded(std::string(blocks, 'd')); }

// `data` deflated at `level`; `window_bits` as deflateInit2 takes them (16 +
// MAX_WBITS: a whole gzip member; -MAX_WBITS: raw deflate).
std::string deflated(const std::string& data, int level, int window_bits)
{
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (status != Z_STREAM_END)
        throw std::runtime_error("deflate did not finish");
    return out;
}

} // namespace

// `data` as one gzip member, at zlib's `level` (0: stored blocks).
std::string gzip_of(const std::string& data, int level) { return deflated(data, level, 16 + MAX_WBITS); }

std::string gzip_header(unsigned char flags, const std::string& fields)
{
    // Deflate, no time, no extra flags, Unix.
    std::string h = std::string("\x1f\x8b\x08", 3) + static_cast<char>(flags) + std::string(5, '\0') + '\x03';
    h += fields;
    if ((flags & 0x02) != 0) {
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(h.data()), static_cast<uInt>(h.size()));
        h += little_endian(crc, 2);
    }
    return h;
}

std::string gzip_around(const std::string& header, const std::string& deflated, const std::string& data)
{
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    return header + deflated + little_endian(crc, 4) + little_endian(data.size(), 4);
}

std::string raw_deflate(const std::string& data) { return deflated(data, 6, -MAX_WBITS); }

std::string stored_blocks(const std::string& data, std::size_t at, std::uintmax_t empty)
{
    // Each block byte-aligned: BFINAL and BTYPE 00 in one byte, then LEN and NLEN.
    const auto block = [](bool last, const std::string& bytes) {
        const std::size_t n = bytes.size();
        return std::string(1, last ? '\x01' : '\0') + little_endian(n, 2) + little_endian(~n & 0xffff, 2) + bytes;
    };
    std::string out;
    const auto carry = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; i += 65535)
            out += block(false, data.substr(i, std::min<std::size_t>(65535, to - i)));
    };
    carry(0, at);
    out.reserve(out.size() + 5 * empty + data.size() - at + 65536);
    const std::string nothing = block(false, "");
    for (std::uintmax_t i = 0; i < empty; ++i)
        out += nothing;
    carry(at, data.size());
    return out + block(true, "");
}

// A GNU tar header of `type` for `name`, `size` bytes of data following;
// `fill` writes further fields before the checksum is taken.
std::string tar_header(const std::string& name, char type, std::uintmax_t size,
                       const std::function<void(std::string&)>& fill)
{
    std::string h(512, '\0');
    put(h, 0, name.substr(0, 100));
    put(h, 100, octal(0644, 8));
    put(h, 108, octal(0, 8));
    put(h, 116, octal(0, 8));
    put(h, 124, octal(size, 12));
    put(h, 136, octal(1704164645, 12));
    h[156] = type;
    put(h, 257, std::string("ustar  \0", 8));
    put(h, 265, "root");
    put(h, 297, "root");
    if (fill)
        fill(h);
    put(h, 148, std::string(8, ' '));
    unsigned sum = 0;
    for (const char c : h)
        sum += static_cast<unsigned char>(c);
    put(h, 148, octal(sum, 7) + ' ');
    return h;
}

std::string padded(std::string data)
{
    data.resize((data.size() + 511) / 512 * 512, '\0');
    return data;
}

// One pax record: its length counts itself.
std::string pax_record(const std::string& key, const std::string& value)
{
    const std::string body = " " + key + "=" + value + "\n";
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length)
        ++length;
    return std::to_string(length) + body;
}

std::string tar_file(const std::string& name, const std::string& data)
{
    // A longer name goes ahead in a GNU long-name header, as GNU tar writes it.
    std::string head;
    if (name.size() > 100)
        head = tar_header("././@LongLink", 'L', name.size() + 1) + padded(name + '\0');
    return head + tar_header(name, '0', data.size()) + padded(data);
}

std::string pax_member(const std::string& records)
{
    return tar_header("./PaxHeaders/s", 'x', records.size()) + padded(records);
}

std::string tar_end() { return std::string(1024, '\0'); }

// Old GNU type 'S': four pieces in the header, 21 in each extension block.
std::string old_gnu_sparse(std::size_t extension_blocks)
{
    const std::size_t pieces = 4 + 21 * extension_blocks;
    const auto piece = [](std::string& block, std::size_t at, std::size_t i) {
        put(block, at, octal(2 * i, 12));
        put(block, at + 12, octal(1, 12));
    };
    std::string out = tar_header("./s", 'S', pieces, [&](std::string& h) {
        for (std::size_t i = 0; i < 4; ++i)
            piece(h, 386 + 24 * i, i);
        h[482] = extension_blocks > 0 ? 1 : 0;
        put(h, 483, octal(2 * pieces, 12));
    });
    for (std::size_t b = 0; b < extension_blocks; ++b) {
        std::string block(512, '\0');
        for (std::size_t i = 0; i < 21; ++i)
            piece(block, 24 * i, 4 + 21 * b + i);
        block[504] = b + 1 < extension_blocks ? 1 : 0;
        out += block;
    }
    return out + sparse_data(pieces);
}

// pax 0.0: a pair of records per piece.
std::string pax_00_sparse(std::size_t pieces)
{
    std::string records = pax_record("GNU.sparse.size", std::to_string(2 * pieces)) +
                          pax_record("GNU.sparse.numblocks", std::to_string(pieces));
    for (std::size_t i = 0; i < pieces; ++i)
        records += pax_record("GNU.sparse.offset", std::to_string(2 * i)) + pax_record("GNU.sparse.numbytes", "1");
    return pax_member(records) + tar_header("./s", '0', pieces) + sparse_data(pieces);
}

// pax 0.1: the map in one record.
std::string pax_01_sparse(std::size_t pieces)
{
    std::string map;
    for (std::size_t i = 0; i < pieces; ++i)
        map += (i == 0 ? "" : ",") + std::to_string(2 * i) + ",1";
    const std::string records = pax_record("GNU.sparse.size", std::to_string(2 * pieces)) +
                                pax_record("GNU.sparse.numblocks", std::to_string(pieces)) +
                                pax_record("GNU.sparse.map", map);
    return pax_member(records) + tar_header("./s", '0', pieces) + sparse_data(pieces);
}

// pax 1.0: the map at the start of the member's data.
std::string pax_10_sparse(std::size_t pieces)
{
    std::string map = std::to_string(pieces) + "\n";
    for (std::size_t i = 0; i < pieces; ++i)
        map += std::to_string(2 * i) + "\n1\n";
    map = padded(map);
    const std::string records =
        pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0") +
        pax_record("GNU.sparse.name", "./s") + pax_record("GNU.sparse.realsize", std::to_string(2 * pieces));
    return pax_member(records) + tar_header("./GNUSparseFile.0/s", '0', map.size() + sparse_data(pieces).size()) +
           map + sparse_data(pieces);
}

} // namespace module_test
