// Reading zip archives into entry maps, and parsing entries as schema messages.
#include "util/archive.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Pipeline.pb.h"
#include "zip_writer.hpp"

namespace ruvo {
namespace {

using testing_zip::patch_file;
using testing_zip::temporary_zip_path;
using testing_zip::write_zip;
using testing_zip::ZipEntry;

// Produces size bytes from a fixed seed, so every run writes the same archive content and the
// expected map can be compared byte for byte.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  // Few distinct values, so that deflate has something to do.
  for (char& byte : bytes) byte = static_cast<char>(generator() % 7);
  return bytes;
}

// One parameterised case: the entries written to a fresh archive, an optional damage step, and
// either the expected name-to-bytes map or an error fragment. When error is empty the map is
// compared; otherwise expected is never looked at.
struct ReadCase {
  std::string label;
  std::vector<ZipEntry> entries;
  ArchiveFiles expected;
  // Called with the archive path after write_zip and before any read; left null for intact
  // archives.
  std::function<void(const std::string& path)> damage = nullptr;
  std::string error = "";  // when set, read_zip must throw std::invalid_argument holding it
};

class ReadZip : public testing::TestWithParam<ReadCase> {};

// Both readers, from the file and from its bytes, must give the same result.
void expect_read_result(const ReadCase& test, const std::function<ArchiveFiles()>& read) {
  // An empty error selects the success branch; the whole map is compared, so an extra or a missing
  // entry fails just as wrong bytes do.
  if (test.error.empty()) {
    EXPECT_EQ(read(), test.expected);
    return;
  }
  // The read must throw std::invalid_argument: returning normally records "no error", and any
  // other exception type escapes and fails the test.
  try {
    read();
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& error) {
    // Only a substring is required, so the reader may put more text around the entry name and
    // reason.
    EXPECT_NE(std::string(error.what()).find(test.error), std::string::npos) << error.what();
  }
}

// Reads an in-memory copy; the file is removed before the read, so read_zip_bytes cannot be
// leaning on the path.
TEST_P(ReadZip, GivesTheExpectedEntries) {
  const ReadCase& test = GetParam();
  const std::string path = temporary_zip_path();
  write_zip(path, test.entries);
  if (test.damage) test.damage(path);
  // The damage step runs before the copy is taken, so the bytes carry the same corruption the
  // file-based run sees.
  const std::string bytes = testing_zip::read_file(path);
  std::remove(path.c_str());
  // Labels failures so they can be told apart from the file-based run of the same case.
  SCOPED_TRACE("from bytes");
  expect_read_result(test, [&bytes] { return read_zip_bytes(bytes); });
}

// Same case through read_zip on the path; the file stays until the read is done and is removed
// afterwards.
TEST_P(ReadZip, GivesTheExpectedEntriesFromAFile) {
  const ReadCase& test = GetParam();
  const std::string path = temporary_zip_path();
  write_zip(path, test.entries);
  if (test.damage) test.damage(path);
  expect_read_result(test, [&path] { return read_zip(path); });
  std::remove(path.c_str());
}

// Expected maps list their keys sorted while entries are written in another order, so equality
// does not depend on write order; the third case writes "x" twice and expects only the later
// bytes.
std::vector<ReadCase> read_cases() {
  // Over three read chunks, so that entries are read in several calls.
  const std::string big = random_bytes((3u << 20) + 17, 1);
  // 4095 bytes sits just under 4096; the next name crosses that boundary.
  const std::string name_4095(4095, 'n');
  // "deep/" is 5 bytes, so 5 + 4995 = 5000 bytes of name, with the slash placing it under a
  // directory.
  const std::string name_5000 = "deep/" + std::string(4995, 'm');
  return {
      {"stored_and_deflated_give_the_same_bytes",
       {{"stored.bin", big, false}, {"deflated.bin", big, true}, {"small", "abc", true}},
       {{"deflated.bin", big}, {"small", "abc"}, {"stored.bin", big}}},
      {"empty_entries_and_directories_map_to_empty_strings",
       {{"dir/", ""}, {"dir/empty.txt", "", false}, {"dir/sub/", ""}, {"other", "", true}},
       {{"dir/", ""}, {"dir/empty.txt", ""}, {"dir/sub/", ""}, {"other", ""}}},
      {"a_later_duplicate_name_replaces_the_earlier_bytes",
       {{"x", "first"}, {"y", "why"}, {"x", "second", false}},
       {{"x", "second"}, {"y", "why"}}},
      {"names_keep_their_case_and_blanks",
       {{"Model.pb", "upper"}, {"model.pb", "lower"}, {" model.pb ", "blanks"}},
       {{"Model.pb", "upper"}, {"model.pb", "lower"}, {" model.pb ", "blanks"}}},
      {"a_4095_byte_name_is_read_whole", {{name_4095, "long"}}, {{name_4095, "long"}}},
      {"a_longer_name_is_read_whole_too", {{name_5000, "longer"}}, {{name_5000, "longer"}}},
      {"a_name_holding_a_nul_is_keyed_by_the_part_before_it",
       {{"head@tail", "nul"}},
       {{"head", "nul"}},
       [](const std::string& path) { patch_file(path, "head@tail", std::string("head\0tail", 9)); }},
      {"a_bare_archive_of_no_entries_is_empty", {}, {}},
      {"damaged_stored_data_fails_its_crc",
       {{"ok", "fine"}, {"hello.txt", "hello world", false}},
       {},
       [](const std::string& path) { patch_file(path, "hello world", "hello w0rld"); },
       "\"hello.txt\": CRC mismatch"},
      {"a_recorded_crc_that_differs_fails",
       {{"forged.bin", "payload", false, std::nullopt, 12345ul}},
       {},
       nullptr,
       "\"forged.bin\": CRC mismatch"},
      {"damaged_deflated_data_fails",
       {{"packed.bin", big, true}},
       {},
       [big](const std::string& path) {
         // Inverts 60 bytes at file offsets 200 to 259, past the small local header of the only
         // entry and so inside its 3 MiB deflated data; the expected error names only the entry,
         // so any failure kind for it is accepted.
         std::string bytes = testing_zip::read_file(path);
         // The ~ works on the value promoted to int and the cast narrows it back, flipping all 8
         // bits of each byte.
         for (std::size_t at = 200; at < 260; ++at) bytes[at] = static_cast<char>(~bytes[at]);
         testing_zip::overwrite_file(path, bytes);
       },
       "\"packed.bin\""},
      {"fewer_bytes_than_recorded_fail",
       {{"short.bin", "twelve bytes", false, 4096u}},
       {},
       nullptr,
       "\"short.bin\": 12 of its 4096 bytes could be read"},
      {"more_bytes_than_recorded_are_not_taken_as_the_entry",
       {{"long.bin", "twelve bytes", false, 6u}},
       {},
       nullptr,
       "\"long.bin\": CRC mismatch"},
  };
}

// Each label becomes the test name suffix, so labels must stay unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ReadZip, testing::ValuesIn(read_cases()),
                         [](const testing::TestParamInfo<ReadCase>& info) { return info.param.label; });

// A path that does not exist yields an empty map rather than an exception, and nothing is printed
// to either stream.
TEST(ReadZipPaths, AMissingPathGivesAnEmptyMapAndNoOutput) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // TempDir ends with a separator, so this names a nested path whose directories do not exist.
  const ArchiveFiles files = read_zip(::testing::TempDir() + "no/such/archive.zip");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(files.empty());
}

// Text that is no archive also gives an empty map, not the invalid_argument thrown for a damaged
// entry.
TEST(ReadZipPaths, AFileThatIsNotAZipArchiveGivesAnEmptyMap) {
  const std::string path = temporary_zip_path();
  testing_zip::overwrite_file(path, "this is plain text, not a zip archive\n");
  EXPECT_TRUE(read_zip(path).empty());
  std::remove(path.c_str());
}

TEST(ReadZipBytes, BytesThatAreNoWholeArchiveGiveAnEmptyMap) {
  const std::string path = temporary_zip_path();
  write_zip(path, {{"a.txt", "alpha"}, {"b.txt", "beta", false}});
  const std::string archive = testing_zip::read_file(path);
  std::remove(path.c_str());
  // Proves the intact archive reads both entries, so the empty results below come from the cut
  // bytes and not from the writer.
  ASSERT_EQ(read_zip_bytes(archive).size(), 2u);
  // Without its end record (the last 22 bytes) the directory can't be found.
  for (const std::string& bytes : {std::string(), std::string("PK\x05\x06"),
                                   archive.substr(0, archive.size() - 22),
                                   archive.substr(archive.size() - 22)}) {
    // Four inputs: nothing at all, a bare four-byte prefix, the archive without its last 22 bytes,
    // and those 22 bytes alone with nothing before them.
    EXPECT_TRUE(read_zip_bytes(bytes).empty()) << bytes.size() << " bytes";
  }
}

// The address space this process has mapped, in bytes.
std::uint64_t address_space_in_use() {
  // The first field of statm is the total size in pages; times the page size it gives bytes, e.g.
  // 50,000 pages of 4096 bytes is about 205 MB. If the read fails, pages stays 0.
  std::uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// A server may run under an address-space limit: a tiny archive that claims a huge
// entry must fail for its missing bytes, not by reserving what it claims.
TEST(ReadZipLimits, AForgedHugeSizeFailsAsMissingBytesUnderAnAddressSpaceLimit) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's shadow memory needs an unlimited address space";
#endif
  const std::string path = temporary_zip_path();
  // The entry holds 12 bytes but records 3 << 30 = 3 GiB, while the limit set below leaves only 1
  // GiB above current use, so reserving the claimed size could not succeed.
  write_zip(path, {{"forged.bin", "twelve bytes", false, std::uint64_t{3} << 30}});
  const std::string bytes = testing_zip::read_file(path);
  std::remove(path.c_str());
  // The block runs in a forked child, so the lowered limit never touches the test process. Exit 0
  // means the expected missing-bytes error, 1 an allocation failure, 2 no error at all, 3 an
  // invalid_argument with another message.
  EXPECT_EXIT(
      {
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = address_space_in_use() + (std::uint64_t{1} << 30);
        setrlimit(RLIMIT_AS, &limit);
        try {
          // Uses the bytes read before the fork; the file was already removed, so the child needs
          // no file access under the limit.
          read_zip_bytes(bytes);
        } catch (const std::invalid_argument& error) {
          // _Exit skips destructors and atexit handlers, so the child ends without tearing down
          // state it inherited from the parent.
          std::_Exit(std::string(error.what()).find("12 of its") == std::string::npos ? 3 : 0);
        } catch (const std::bad_alloc&) {
          std::_Exit(1);
        }
        std::_Exit(2);
      },
      testing::ExitedWithCode(0), "");
}

// Holds one well-formed serialized pipeline under a nested name and, under "cut.pb", a truncated
// copy of it.
class ParseEntry : public testing::Test {
 protected:
  ParseEntry() {
    spec::Pipeline pipeline;
    pipeline.set_uuid("8d5f");
    // mutable_exp_op sets the oneof case even though the operation stays empty, which is what
    // Type_case is checked against later.
    pipeline.add_transformations()->mutable_exp_op();
    files_["ruvo/pipeline.pb"] = pipeline.SerializeAsString();
    // Keeping only the first 5 bytes cuts the serialized message short, so it no longer parses as
    // a whole.
    files_["cut.pb"] = files_["ruvo/pipeline.pb"].substr(0, 5);
  }
  ArchiveFiles files_;
};

TEST_F(ParseEntry, ParsesAWholeEntry) {
  const auto pipeline = util::parse_entry<spec::Pipeline>(files_, "ruvo/pipeline.pb");
  EXPECT_EQ(pipeline.uuid(), "8d5f");
  ASSERT_EQ(pipeline.transformations_size(), 1);
  EXPECT_EQ(pipeline.transformations(0).Type_case(), spec::Transformation::kExpOp);
}

// A missing name surfaces as the out_of_range of std::map::at, and the lookup must not add the
// name to the map.
TEST_F(ParseEntry, AnAbsentEntryFailsWithMapAt) {
  const std::size_t before = files_.size();
  EXPECT_THROW(
      {
        try {
          util::parse_entry<spec::Pipeline>(files_, "nested.pb");
        } catch (const std::out_of_range& error) {
          EXPECT_STREQ(error.what(), "map::at");
          throw;
        }
      },
      std::out_of_range);
  // Would grow if the lookup used operator[], which inserts an empty entry for a missing key.
  EXPECT_EQ(files_.size(), before);
}

TEST_F(ParseEntry, ADamagedEntryFailsNamingIt) {
  try {
    util::parse_entry<spec::Pipeline>(files_, "cut.pb");
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& error) {
    // The message names the entry and the full schema name of the target type.
    EXPECT_STREQ(error.what(), "Archive entry \"cut.pb\" does not parse as ruvo.spec.Pipeline");
  }
}

}  // namespace
}  // namespace ruvo
