/*
 * Exercises reading a whole UTF-8 text file under a size bound given by the caller. Files are
 * written to a temporary folder and read back, then each kind of failure is provoked in turn. The
 * last test uses /proc, where the reported size cannot be relied on.
 */
#include "platform/data/text_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temporary_folder.hpp"

namespace qel::platform {
namespace {

// GoogleTest builds a new fixture for each test, so the tests do not share a folder object.
class TextFileTest : public ::testing::Test {
 protected:
  gpu::testing::TemporaryFolder folder_;
};

TEST_F(TextFileTest, ReadsTheWholeFileWithoutItsByteOrderMark) {
  folder_.write("plain.txt", "line one\nline two\n");
  EXPECT_EQ(readUtf8TextFile(folder_.path() / "plain.txt", 1024), "line one\nline two\n");

  folder_.write("marked.txt", "\xEF\xBB\xBFtext \xC3\xA9");
  // The three bytes EF BB BF are dropped, while the two bytes of the accented letter stay.
  EXPECT_EQ(readUtf8TextFile(folder_.path() / "marked.txt", 1024), "text \xC3\xA9");

  folder_.write("empty.txt", "");
  EXPECT_EQ(readUtf8TextFile(folder_.path() / "empty.txt", 1024), "");

  // Larger than the probe and the first guess, exactly at the bound.
  const std::string large(100'000, 'x');
  folder_.write("large.txt", large);
  EXPECT_EQ(readUtf8TextFile(folder_.path() / "large.txt", large.size()), large);
}

TEST_F(TextFileTest, ReportsWhatWentWrong) {
  const auto missing = readUtf8TextFile(folder_.path() / "absent.txt", 1024);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, TextFileError::Kind::readFailed);
  // The message ends with the symbolic name of the system error.
  EXPECT_EQ(missing.error().description(),
            "Could not read file " + (folder_.path() / "absent.txt").string() + ": ENOENT");

  const auto folder = readUtf8TextFile(folder_.path(), 1024);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().description(), "Could not read file " + folder_.path().string() + ": EISDIR");

  // 1025 bytes is one more than the bound allows.
  folder_.write("big.txt", std::string(1025, 'x'));
  const auto big = readUtf8TextFile(folder_.path() / "big.txt", 1024);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().description(), "File " + (folder_.path() / "big.txt").string() + " is larger than 1024 bytes");

  // E9 is a whole letter in Latin-1, but in UTF-8 it opens a three-byte sequence that never comes.
  folder_.write("latin1.txt", "caf\xE9");
  const auto latin1 = readUtf8TextFile(folder_.path() / "latin1.txt", 1024);
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error().kind, TextFileError::Kind::notUtf8);
}

TEST_F(TextFileTest, StopsAtTheBoundWhereTheSizeIsUnknown) {
  // /proc files report a size of 0; reading must still end at the bound.
  const auto status = readUtf8TextFile("/proc/self/status", 16);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind, TextFileError::Kind::tooLarge);
  // The content varies from process to process, so a field name is looked for instead of comparing
  // the whole text.
  const auto whole = readUtf8TextFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole.has_value()) << whole.error().description();
  EXPECT_NE(whole->find("Name:"), std::string::npos);
}

}  // namespace
}  // namespace qel::platform
