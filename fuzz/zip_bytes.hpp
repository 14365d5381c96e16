// Writes entries as a zip archive of stored entries in memory, for the fuzz mutators.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ruvo::fuzz {

using Entries = std::vector<std::pair<std::string, std::string>>;

inline void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Local records, then the central directory and its end record; entries keep
// their order, sizes must stay below 4 GiB and counts below 65535.
inline std::string write_stored_zip(const Entries& entries) {
  std::string archive;
  std::string directory;
  for (const auto& [name, data] : entries) {
    const std::uint64_t offset = archive.size();
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    // Version needed, flags, method (stored), time, date (1980-01-01), CRC, sizes, name length, extra length.
    std::string fields;
    put_le(fields, 20, 2);
    put_le(fields, 0, 2);
    put_le(fields, 0, 2);
    put_le(fields, 0, 2);
    put_le(fields, 0x21, 2);
    put_le(fields, crc, 4);
    put_le(fields, data.size(), 4);
    put_le(fields, data.size(), 4);
    put_le(fields, name.size(), 2);
    put_le(fields, 0, 2);
    put_le(archive, 0x04034b50, 4);
    archive += fields + name + data;
    put_le(directory, 0x02014b50, 4);
    put_le(directory, 20, 2);  // version made by
    directory += fields;
    put_le(directory, 0, 2);  // comment length
    put_le(directory, 0, 2);  // disk
    put_le(directory, 0, 2);  // internal attributes
    put_le(directory, 0, 4);  // external attributes
    put_le(directory, offset, 4);
    directory += name;
  }
  const std::uint64_t directory_offset = archive.size();
  archive += directory;
  put_le(archive, 0x06054b50, 4);
  put_le(archive, 0, 2);
  put_le(archive, 0, 2);
  put_le(archive, entries.size(), 2);
  put_le(archive, entries.size(), 2);
  put_le(archive, directory.size(), 4);
  put_le(archive, directory_offset, 4);
  put_le(archive, 0, 2);
  return archive;
}

}  // namespace ruvo::fuzz
