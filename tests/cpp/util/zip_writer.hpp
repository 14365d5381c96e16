// Writes zip archives for tests through minizip's zip writer, with ways to forge entry records.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace ruvo::testing_zip {

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = true;
  // When set, the data is written as it is (stored) and the directory records
  // this size and CRC instead of the true ones.
  std::optional<std::uint64_t> recorded_size = std::nullopt;
  std::optional<unsigned long> recorded_crc = std::nullopt;
};

// A fresh path under the test's temporary folder.
inline std::string temporary_zip_path() {
  static std::atomic<int> counter{0};
  return ::testing::TempDir() + "ruvo_zip_" + std::to_string(::getpid()) + "_" +
         std::to_string(counter++) + ".zip";
}

inline void write_zip(const std::string& path, const std::vector<ZipEntry>& entries) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr) << path;
  for (const ZipEntry& entry : entries) {
    const bool forged = entry.recorded_size || entry.recorded_crc;
    const int method = entry.deflate && !forged ? Z_DEFLATED : 0;
    const int zip64 = entry.data.size() >= 0xffffffffu || entry.recorded_size.value_or(0) >= 0xffffffffu;
    zip_fileinfo info{};
    ASSERT_EQ(zipOpenNewFileInZip2_64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0,
                                      nullptr, method, method == 0 ? 0 : 1, forged ? 1 : 0, zip64),
              ZIP_OK);
    constexpr std::size_t piece = 1u << 26;
    for (std::size_t offset = 0; offset < entry.data.size(); offset += piece) {
      const std::size_t length = std::min(piece, entry.data.size() - offset);
      ASSERT_EQ(zipWriteInFileInZip(zip, entry.data.data() + offset, static_cast<unsigned>(length)),
                ZIP_OK);
    }
    if (forged) {
      const unsigned long true_crc =
          crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), entry.data.size());
      ASSERT_EQ(zipCloseFileInZipRaw64(zip, entry.recorded_size.value_or(entry.data.size()),
                                       entry.recorded_crc.value_or(true_crc)),
                ZIP_OK);
    } else {
      ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
  }
  ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void overwrite_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Replaces every occurrence of `from` in the file by `to` (same length).
inline void patch_file(const std::string& path, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  std::string bytes = read_file(path);
  std::size_t count = 0;
  for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
    bytes.replace(at, to.size(), to);
    ++count;
  }
  ASSERT_GT(count, 0u) << "nothing to patch in " << path;
  overwrite_file(path, bytes);
}

}  // namespace ruvo::testing_zip
