// Temporary directories, tree removal and runtime library loading.
#include "util/load_library.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace ruvo {
namespace util {
namespace {

// lstat does not follow links, so a symlink counts as existing by itself, whatever its target.
bool exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> error_messages(const std::string& captured) {
  // Keeps only the message of ERROR lines, dropping the bracketed tag, the time and the path:line
  // prefix; all other lines of the capture are ignored.
  static const std::regex line(R"(\[ERROR\]\[[^\]]*\][^:]*:\d+: (.*))");
  std::vector<std::string> messages;
  for (std::sregex_iterator it(captured.begin(), captured.end(), line), end; it != end; ++it)
    messages.push_back((*it)[1]);
  return messages;
}

TEST(LoadLibrary, LibraryFileNameIgnoresTheSecondEnding) {
  // Whatever the second ending, the name gets ".so" on this platform.
  EXPECT_EQ(get_library_filename("libtorchlink_c", ".dylib"), "libtorchlink_c.so");
}

TEST(LoadLibrary, TemporaryDirectoriesAreFreshAndPrivate) {
  const std::string first = mk_tmp_dir();
  const std::string second = mk_tmp_dir();
  EXPECT_NE(first, second);
  for (const auto& path : {first, second}) {
    // Each name is /tmp/tmpdir plus six characters, and the directory must be owner-only, 0700.
    EXPECT_TRUE(std::regex_match(path, std::regex("/tmp/tmpdir.{6}"))) << path;
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(rm_dir(path), 0);
  }
}

TEST(LoadLibrary, MkDirOfAnExistingDirectoryFailsQuietly) {
  const std::string root = mk_tmp_dir();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(mk_dir(root + "/sub"), 0);
  // A second creation of the same path and one whose parent is missing both return -1, and neither
  // writes to standard error.
  EXPECT_EQ(mk_dir(root + "/sub"), -1);
  EXPECT_EQ(mk_dir(root + "/missing/sub"), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(rm_dir(root), 0);
}

TEST(LoadLibrary, RemovingATreeRemovesLinksButNotTheirTargets) {
  const std::string outside = mk_tmp_dir();
  std::ofstream(outside + "/kept") << "kept";
  const std::string root = mk_tmp_dir();
  ASSERT_EQ(mk_dir(root + "/a"), 0);
  ASSERT_EQ(mk_dir(root + "/a/b"), 0);
  std::ofstream(root + "/a/b/file") << "x";
  std::ofstream(root + "/top") << "y";
  // The link points at a directory outside the tree: rm_dir must remove the link itself without
  // descending into it, which the surviving outside/kept confirms.
  ASSERT_EQ(symlink(outside.c_str(), (root + "/a/link").c_str()), 0);

  EXPECT_EQ(rm_dir(root), 0);
  EXPECT_FALSE(exists(root));
  EXPECT_TRUE(exists(outside + "/kept"));
  EXPECT_EQ(rm_dir(root), -1);  // gone: the walk fails before any entry
  EXPECT_EQ(rm_dir(outside), 0);
}

TEST(LoadLibrary, AMissingLibraryGivesANullHandleAndTwoErrorLines) {
  // The non-null start value shows that a failed load writes null into the handle rather than
  // leaving it alone.
  void* handle = reinterpret_cast<void*>(1);
  ::testing::internal::CaptureStderr();
  load_library("/nonexistent/libnothing.so", &handle);
  const auto messages = error_messages(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(handle, nullptr);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].find("/nonexistent/libnothing.so"), std::string::npos);
  // The first line carries the loader's own message naming the path; the second is fixed text.
  EXPECT_EQ(messages[1], "Failed to load /nonexistent/libnothing.so!");
}

TEST(LoadLibrary, SymbolsAreFoundOrNamedInAnErrorLine) {
  void* handle = nullptr;
  // libm.so.6 is the glibc math library, loaded by name through the usual search path.
  load_library("libm.so.6", &handle);
  ASSERT_NE(handle, nullptr);
  auto cosine = reinterpret_cast<double (*)(double)>(get_symbol_from_library(handle, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_EQ(cosine(0.0), 1.0);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(get_symbol_from_library(handle, "no_such_symbol"), nullptr);
  EXPECT_EQ(get_symbol_from_library(nullptr, "cos"), nullptr);
  const auto messages = error_messages(::testing::internal::GetCapturedStderr());
  // Each failed lookup logs exactly one line, in call order.
  EXPECT_EQ(messages, (std::vector<std::string>{"Failed to load no_such_symbol!", "NULL library handle!"}));
}

}  // namespace
}  // namespace util
}  // namespace ruvo
