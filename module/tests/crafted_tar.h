#pragma once
// Snapshot files written byte by byte, for the tests of what the reader
// refuses: a gzip member made by zlib, and tar blocks libarchive's writer
// does not make (sparse maps of every GNU form, long chains of headers).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace module_test {

// `data` as one gzip member, at zlib's `level` (0: stored blocks).
std::string gzip_of(const std::string& data, int level = 6);
// The ten bytes gzip writes ahead of a member it reads from a pipe (as tar
// czf runs it), with `flags` and then the optional `fields` as given; with
// FHCRC (0x02) in `flags`, the header's checksum after them.
std::string gzip_header(unsigned char flags = 0, const std::string& fields = "");
// `deflated`, a raw deflate stream of `data`, between `header` and the
// trailer of `data`.
std::string gzip_around(const std::string& header, const std::string& deflated, const std::string& data);
// `data` as a raw deflate stream at zlib's level 6.
std::string raw_deflate(const std::string& data);
// `data` in stored blocks, with `empty` empty stored blocks (00 00 00 ff ff:
// legal deflate that yields nothing) after its first `at` bytes.
std::string stored_blocks(const std::string& data, std::size_t at = 0, std::uintmax_t empty = 0);

// A GNU tar header of `type` for `name`, `size` bytes of data following;
// `fill` writes further fields before the checksum is taken.
std::string tar_header(const std::string& name, char type, std::uintmax_t size,
                       const std::function<void(std::string&)>& fill = {});
// `data` padded to whole blocks.
std::string padded(std::string data);
// A plain file member; a name of more than 100 bytes is written ahead in a
// GNU long-name header.
std::string tar_file(const std::string& name, const std::string& data);
// One pax record: its length counts itself.
std::string pax_record(const std::string& key, const std::string& value);
// A pax extended header holding `records`.
std::string pax_member(const std::string& records);
// The two zero blocks that end an archive.
std::string tar_end();

// A sparse member "./s" of one-byte pieces two bytes apart, in each GNU
// form: old GNU type 'S' (four pieces in the header, 21 in each extension
// block), pax 0.0 (a pair of records per piece), pax 0.1 (the map in one
// record) and pax 1.0 (the map at the start of the data).
std::string old_gnu_sparse(std::size_t extension_blocks);
std::string pax_00_sparse(std::size_t pieces);
std::string pax_01_sparse(std::size_t pieces);
std::string pax_10_sparse(std::size_t pieces);

} // namespace module_test
