// Reading an entry larger than a signed 32-bit count.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <string>

#include "util/archive.hpp"
#include "zip_writer.hpp"

namespace ruvo {
namespace {

TEST(ReadZipLarge, AnEntryOverTwoGibibytesIsReadWhole) {
  // 2 GiB + 1 MiB, deflated, written block by block; each block starts with
  // its number so that a block read out of place shows.
  constexpr std::size_t block_size = 1u << 20;
  constexpr std::size_t block_count = 2049;
  std::string block(block_size, '\0');
  const auto number_block = [&block](std::size_t i) { std::memcpy(block.data(), &i, sizeof i); };
  const std::string path = testing_zip::temporary_zip_path();
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  zip_fileinfo info{};
  ASSERT_EQ(zipOpenNewFileInZip64(zip, "large.bin", &info, nullptr, 0, nullptr, 0, nullptr,
                                  Z_DEFLATED, 1, 1),
            ZIP_OK);
  for (std::size_t i = 0; i < block_count; ++i) {
    number_block(i);
    ASSERT_EQ(zipWriteInFileInZip(zip, block.data(), block_size), ZIP_OK);
  }
  ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
  ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);

  const ArchiveFiles files = read_zip(path);
  std::remove(path.c_str());
  ASSERT_EQ(files.size(), 1u);
  const std::string& data = files.at("large.bin");
  ASSERT_EQ(data.size(), block_size * block_count);
  for (std::size_t i = 0; i < block_count; ++i) {
    number_block(i);
    ASSERT_EQ(std::memcmp(data.data() + i * block_size, block.data(), block_size), 0) << i;
  }
}

}  // namespace
}  // namespace ruvo
