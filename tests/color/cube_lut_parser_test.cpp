#include "color/cube_lut_parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "support/temporary_folder.hpp"

namespace qel::color {
namespace {

// The eight rows of a size-2 table, red fastest.
constexpr std::string_view kRows =
    "0 0 0\n"
    "1 0 0\n"
    "0 1 0\n"
    "1 1 0\n"
    "0 0 1\n"
    "1 0 1\n"
    "0 1 1\n"
    "1 1 1\n";

std::string sizeTwo(std::string_view extra = {}) { return "LUT_3D_SIZE 2\n" + std::string{extra} + std::string{kRows}; }

std::string errorText(std::string_view text) {
  const auto lut = CubeLUTParser::parse(text);
  if (lut) return "<parsed>";
  return lut.error().description();
}

TEST(CubeLUTParser, ReadsASizeTwoTableInFileOrderWithAlphaOne) {
  const auto lut = CubeLUTParser::parse("TITLE \"Identity\"\n# a comment\n" + sizeTwo());
  ASSERT_TRUE(lut.has_value()) << lut.error().description();
  EXPECT_EQ(lut->title, "Identity");
  EXPECT_EQ(lut->size, 2);
  EXPECT_EQ(lut->domainMin, (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(lut->domainMax, (std::array<float, 3>{1, 1, 1}));
  ASSERT_EQ(lut->data.size(), 32u);
  // Entry (r, g, b) sits at r + 2g + 4b; the identity table makes that visible.
  for (int b = 0; b < 2; ++b) {
    for (int g = 0; g < 2; ++g) {
      for (int r = 0; r < 2; ++r) {
        const std::size_t at = 4 * static_cast<std::size_t>(r + 2 * g + 4 * b);
        EXPECT_EQ(lut->data[at], r);
        EXPECT_EQ(lut->data[at + 1], g);
        EXPECT_EQ(lut->data[at + 2], b);
        EXPECT_EQ(lut->data[at + 3], 1.0f);
      }
    }
  }
}

TEST(CubeLUTParser, KeywordsAndRowsMayComeInAnyOrder) {
  const auto lut = CubeLUTParser::parse(std::string{kRows} + "DOMAIN_MAX 2 2 2\nTITLE first\nLUT_3D_SIZE 2\n" +
                                        "DOMAIN_MIN -1 -1 -1\nTITLE second\n");
  ASSERT_TRUE(lut.has_value()) << lut.error().description();
  EXPECT_EQ(lut->title, "second");
  EXPECT_EQ(lut->domainMin, (std::array<float, 3>{-1, -1, -1}));
  EXPECT_EQ(lut->domainMax, (std::array<float, 3>{2, 2, 2}));
  EXPECT_EQ(lut->data.size(), 32u);

  // A later size declaration replaces an earlier one.
  const auto redeclared = CubeLUTParser::parse("LUT_3D_SIZE 3\n" + sizeTwo());
  ASSERT_TRUE(redeclared.has_value()) << redeclared.error().description();
  EXPECT_EQ(redeclared->size, 2);
}

TEST(CubeLUTParser, Titles) {
  struct Case {
    std::string_view line;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"TITLE \"Film look\"\n", "Film look"},
      {"TITLE Film look\n", "Film look"},
      {"TITLE \"\"quoted twice\"\"\n", "quoted twice"},
      {"TITLE \" inner blanks stay \"\n", " inner blanks stay "},
      {"\u00A0\tTITLE\u3000\"Wide\"\u2003\n", "Wide"},
      {"TITLE\n", ""},
  };
  for (const auto& [line, title] : cases) {
    const auto lut = CubeLUTParser::parse(std::string{line} + sizeTwo());
    ASSERT_TRUE(lut.has_value()) << line;
    EXPECT_EQ(lut->title, title) << line;
  }
}

TEST(CubeLUTParser, SizeDeclarations) {
  struct Case {
    std::string_view line;
    std::string_view error;  // empty: accepted as size 2
  };
  const Case cases[] = {
      {"LUT_3D_SIZE 2", ""},
      {"LUT_3D_SIZE +2", ""},
      {"LUT_3D_SIZE\t 2 \t", ""},
      {"LUT_3D_SIZE 0002", ""},
      {"LUT_3D_SIZE 1", "Invalid .cube format: Invalid LUT_3D_SIZE: 1"},
      {"LUT_3D_SIZE abc", "Invalid .cube format: Invalid LUT_3D_SIZE: abc"},
      {"LUT_3D_SIZE", "Invalid .cube format: Invalid LUT_3D_SIZE: "},
      {"LUT_3D_SIZE   ", "Invalid .cube format: Invalid LUT_3D_SIZE: "},
      {"LUT_3D_SIZE -2", "Invalid .cube format: Invalid LUT_3D_SIZE: -2"},
      {"LUT_3D_SIZE +-2", "Invalid .cube format: Invalid LUT_3D_SIZE: +-2"},
      {"LUT_3D_SIZE 2.0", "Invalid .cube format: Invalid LUT_3D_SIZE: 2.0"},
      {"LUT_3D_SIZE 2 2", "Invalid .cube format: Invalid LUT_3D_SIZE: 2 2"},
      {"LUT_3D_SIZE 0x10", "Invalid .cube format: Invalid LUT_3D_SIZE: 0x10"},
      {"LUT_3D_SIZE 99999999999999999999", "Invalid .cube format: Invalid LUT_3D_SIZE: 99999999999999999999"},
      {"LUT_3D_SIZE -9223372036854775808", "Invalid .cube format: Invalid LUT_3D_SIZE: -9223372036854775808"},
      {"LUT_3D_SIZE 129", "Invalid .cube format: LUT_3D_SIZE 129 exceeds the supported maximum of 128"},
      {"LUT_3D_SIZE +300", "Invalid .cube format: LUT_3D_SIZE 300 exceeds the supported maximum of 128"},
      {"LUT_3D_SIZE 9223372036854775807",
       "Invalid .cube format: LUT_3D_SIZE 9223372036854775807 exceeds the supported maximum of 128"},
  };
  for (const auto& [line, error] : cases) {
    const std::string text = std::string{line} + "\n" + std::string{kRows};
    const auto lut = CubeLUTParser::parse(text);
    if (error.empty()) {
      ASSERT_TRUE(lut.has_value()) << line << ": " << lut.error().description();
      EXPECT_EQ(lut->size, 2) << line;
    } else {
      ASSERT_FALSE(lut.has_value()) << line;
      EXPECT_EQ(lut.error().kind, CubeLUTError::Kind::invalidFormat) << line;
      EXPECT_EQ(lut.error().description(), error) << line;
    }
  }
}

TEST(CubeLUTParser, OneDimensionalTablesAreRefusedEvenBesideA3DSize) {
  EXPECT_EQ(errorText(sizeTwo("LUT_1D_SIZE 4\n")), "Invalid .cube format: 1D LUTs are not supported");
  EXPECT_EQ(CubeLUTParser::parse("LUT_1D_SIZE 4\n").error(), CubeLUTError::invalidFormat("1D LUTs are not supported"));
}

TEST(CubeLUTParser, DomainDeclarations) {
  struct Case {
    std::string_view line;
    bool accepted;
  };
  const Case cases[] = {
      {"DOMAIN_MAX 2 3 4", true},
      {"DOMAIN_MAX\t2\t3\t4", true},
      {"DOMAIN_MAX \u00A02\u20003 \t 4", true},
      {"DOMAIN_MAX 0x1p1 3e0 +4", true},
      {"DOMAIN_MAX 2 3", false},
      {"DOMAIN_MAX 2 3 4 5", false},
      {"DOMAIN_MAX 2 3 4 # comment", false},
      {"DOMAIN_MAXIMUM 2 3 4", false},
      {"DOMAIN_MINIMUM 0 0 0", false},
      {"DOMAIN_MAX 2 inf 4", false},
      {"DOMAIN_MAX 2 nan 4", false},
      {"DOMAIN_MAX 2 1e39 4", false},
      {"DOMAIN_MAX 2 three 4", false},
  };
  for (const auto& [line, accepted] : cases) {
    const auto lut = CubeLUTParser::parse(sizeTwo(std::string{line} + "\n"));
    if (accepted) {
      ASSERT_TRUE(lut.has_value()) << line << ": " << lut.error().description();
      EXPECT_EQ(lut->domainMax, (std::array<float, 3>{2, 3, 4})) << line;
    } else {
      ASSERT_FALSE(lut.has_value()) << line;
      EXPECT_EQ(lut.error().description(), "Invalid .cube format: Invalid domain declaration: " + std::string{line});
    }
  }
  // The message quotes the line without its surrounding blanks.
  EXPECT_EQ(errorText(sizeTwo("  DOMAIN_MIN 0 0\t\n")),
            "Invalid .cube format: Invalid domain declaration: DOMAIN_MIN 0 0");
}

TEST(CubeLUTParser, DomainMaximumMustExceedMinimumOnEveryChannel) {
  constexpr std::string_view kMessage =
      "Invalid .cube format: DOMAIN_MAX must be greater than DOMAIN_MIN on every channel";
  EXPECT_EQ(errorText(sizeTwo("DOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 0 1\n")), kMessage);
  EXPECT_EQ(errorText(sizeTwo("DOMAIN_MIN 0 0 0.5\nDOMAIN_MAX 1 1 0.25\n")), kMessage);
  EXPECT_EQ(errorText(sizeTwo("DOMAIN_MIN 1 1 1\n")), kMessage);
  EXPECT_EQ(errorText(sizeTwo("DOMAIN_MIN -1 -1 -1\nDOMAIN_MAX 0.5 0.5 0.5\n")), "<parsed>");
}

TEST(CubeLUTParser, RowsThatAreNotThreeFloatsAreSkipped) {
  // Each extra line is skipped, so the table still has its eight rows.
  for (std::string_view extra :
       {"0.5 0.5\n", "lut_3d_size 4\n", "LUT_3D_INPUT_RANGE 0 1\n", "0.5\t0.5\t0.5\n", "0.5 0.5 x\n", "0.5 0.5 0.5x\n",
        "0.5 ++0.5 0.5\n", "0.5 0x 0.5\n", "0.5 1e 0.5\n", "0.5 0x-1 0.5\n", "0.5 0xinf 0.5\n", "0.5 \t0.5 0.5\n",
        "0.5 0,5 0.5\n", "0.5 0.5\u00A00.5\n"}) {
    const auto lut = CubeLUTParser::parse(sizeTwo(extra));
    ASSERT_TRUE(lut.has_value()) << extra << ": " << lut.error().description();
    EXPECT_EQ(lut->data.size(), 32u) << extra;
  }
}

TEST(CubeLUTParser, RowsKeepTheirFirstThreeNumbers) {
  const auto lut = CubeLUTParser::parse(
      "LUT_3D_SIZE 2\n"
      "0.25 0.5 0.75 9\n"         // a fourth number is ignored
      "  1   2   3  # comment\n"  // so is a trailing comment
      "+0.5 -0.5 .5\n"
      "0x1p-2 0X.8P1 5.\n"
      "1e-50 1e50 -1e50\n"
      "inf -Infinity nan\n"
      "-0 1E+2 0x1\n"
      "7 8 9\n");
  ASSERT_TRUE(lut.has_value()) << lut.error().description();
  const auto& d = lut->data;
  ASSERT_EQ(d.size(), 32u);
  EXPECT_EQ(std::vector<float>(d.begin(), d.begin() + 4), (std::vector<float>{0.25f, 0.5f, 0.75f, 1}));
  EXPECT_EQ(std::vector<float>(d.begin() + 4, d.begin() + 8), (std::vector<float>{1, 2, 3, 1}));
  EXPECT_EQ(std::vector<float>(d.begin() + 8, d.begin() + 12), (std::vector<float>{0.5f, -0.5f, 0.5f, 1}));
  EXPECT_EQ(std::vector<float>(d.begin() + 12, d.begin() + 16), (std::vector<float>{0.25f, 1, 5, 1}));
  // Beyond float's range: zero and infinities, as the C library reads them.
  EXPECT_EQ(d[16], 0.0f);
  EXPECT_EQ(d[17], std::numeric_limits<float>::infinity());
  EXPECT_EQ(d[18], -std::numeric_limits<float>::infinity());
  // Rows are not range-checked: infinities and NaN are kept.
  EXPECT_EQ(d[20], std::numeric_limits<float>::infinity());
  EXPECT_EQ(d[21], -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(d[22]));
  EXPECT_TRUE(std::signbit(d[24]));
  EXPECT_EQ(d[25], 100.0f);
  EXPECT_EQ(d[26], 1.0f);
}

TEST(CubeLUTParser, EveryLineBreakSeparatesLines) {
  for (std::string_view lineBreak : {"\n", "\r\n", "\r", "\v", "\f", "\u0085", "\u2028", "\u2029"}) {
    std::string text = "TITLE t";
    for (std::string_view line :
         {"LUT_3D_SIZE 2", "0 0 0", "1 0 0", "0 1 0", "1 1 0", "0 0 1", "1 0 1", "0 1 1", "1 1 1"}) {
      text += lineBreak;
      text += line;
    }
    const auto lut = CubeLUTParser::parse(text);
    ASSERT_TRUE(lut.has_value()) << "break of " << lineBreak.size() << " bytes: " << lut.error().description();
    EXPECT_EQ(lut->title, "t");
    EXPECT_EQ(lut->data.size(), 32u);
  }
}

TEST(CubeLUTParser, CountsMustMatchTheSize) {
  // Tabs do not separate row values, so this table has no rows at all.
  std::string tabbed = "LUT_3D_SIZE 2\n";
  for (int i = 0; i < 8; ++i) tabbed += "0\t0\t0\n";
  const auto none = CubeLUTParser::parse(tabbed);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), CubeLUTError::dataMismatch(8, 0));
  EXPECT_EQ(none.error().description(), "Expected 8 LUT entries, got 0");

  EXPECT_EQ(errorText(sizeTwo("0 0 0\n")), "Expected 8 LUT entries, got 9");
  EXPECT_EQ(errorText("LUT_3D_SIZE 3\n" + std::string{kRows}), "Expected 27 LUT entries, got 8");
}

TEST(CubeLUTParser, FailuresComeInFileOrderThenSizeDomainCount) {
  EXPECT_EQ(errorText(""), "Missing LUT_3D_SIZE declaration");
  EXPECT_EQ(errorText("# only\n#comments\n\n"), "Missing LUT_3D_SIZE declaration");
  EXPECT_EQ(CubeLUTParser::parse("").error(), CubeLUTError::missingSize());
  // A line error wins over anything checked at the end, the first line over later ones.
  EXPECT_EQ(errorText("DOMAIN_MIN 0 0\n"), "Invalid .cube format: Invalid domain declaration: DOMAIN_MIN 0 0");
  EXPECT_EQ(errorText("LUT_3D_SIZE 1\nLUT_1D_SIZE 4\n"), "Invalid .cube format: Invalid LUT_3D_SIZE: 1");
  EXPECT_EQ(errorText("LUT_1D_SIZE 4\nLUT_3D_SIZE 1\n"), "Invalid .cube format: 1D LUTs are not supported");
  // Then the missing size, the domain order and the count, in that order.
  EXPECT_EQ(errorText("DOMAIN_MIN 2 2 2\n0 0 0\n"), "Missing LUT_3D_SIZE declaration");
  EXPECT_EQ(errorText("LUT_3D_SIZE 2\nDOMAIN_MIN 2 2 2\n0 0 0\n"),
            "Invalid .cube format: DOMAIN_MAX must be greater than DOMAIN_MIN on every channel");
}

TEST(CubeLUTParser, TextThatIsNotUtf8IsRefused) {
  for (std::string_view bad : {"\xFF", "\xC0\xAF", "\xE2\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_EQ(errorText(sizeTwo("TITLE " + std::string{bad} + "\n")), "Invalid .cube format: Text is not valid UTF-8");
  }
}

TEST(CubeLUTParser, ReadsTheLargestTableAndOnlyCountsRowsBeyondIt) {
  constexpr std::size_t kEntries = 128 * 128 * 128;
  constexpr std::string_view kRow = "1 0.5 0\r\n";
  // 128³ is a power of two: double one row up to the whole table.
  std::string rows{kRow};
  while (rows.size() < kEntries * kRow.size()) rows += rows;
  std::string text = "LUT_3D_SIZE 128\r\n" + rows;
  const auto lut = CubeLUTParser::parse(text);
  ASSERT_TRUE(lut.has_value()) << lut.error().description();
  ASSERT_EQ(lut->data.size(), 4 * kEntries);
  EXPECT_EQ(lut->data.capacity(), lut->data.size());  // reserved once from the size
  EXPECT_EQ(lut->data[4 * kEntries - 3], 0.5f);

  // Rows past the largest possible table still count towards the mismatch.
  for (int i = 0; i < 3; ++i) text += kRow;
  const auto tooMany = CubeLUTParser::parse(text);
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_EQ(tooMany.error(), CubeLUTError::dataMismatch(kEntries, kEntries + 3));
}

class CubeLUTFileTest : public ::testing::Test {
 protected:
  platform::gpu::testing::TemporaryFolder folder_;
};

TEST_F(CubeLUTFileTest, ParsesAFile) {
  folder_.write("look.cube", "\xEF\xBB\xBFTITLE \"Look\"\r\n" + sizeTwo());
  const auto lut = CubeLUTParser::parseFile(folder_.path() / "look.cube");
  ASSERT_TRUE(lut.has_value()) << lut.error().description();
  EXPECT_EQ(lut->title, "Look");  // the byte-order mark is not part of the first line
  EXPECT_EQ(lut->data.size(), 32u);
}

TEST_F(CubeLUTFileTest, ReportsEachKindOfFailure) {
  const auto missing = CubeLUTParser::parseFile(folder_.path() / "absent.cube");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), CubeLUTFileError{CubeLUTError::fileNotFound()});
  EXPECT_EQ(missing.error().description(), "LUT file not found");

  folder_.write("latin1.cube", "TITLE caf\xE9\n" + sizeTwo());
  const auto latin1 = CubeLUTParser::parseFile(folder_.path() / "latin1.cube");
  ASSERT_FALSE(latin1.has_value());
  const auto* readError = std::get_if<platform::TextFileError>(&latin1.error().error);
  ASSERT_NE(readError, nullptr);
  EXPECT_EQ(readError->kind, platform::TextFileError::Kind::notUtf8);
  EXPECT_EQ(latin1.error().description(),
            "File " + (folder_.path() / "latin1.cube").string() + " is not valid UTF-8 text");

  const auto folder = CubeLUTParser::parseFile(folder_.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().description(), "Could not read file " + folder_.path().string() + ": EISDIR");

  folder_.write("short.cube", "LUT_3D_SIZE 2\n0 0 0\n");
  const auto shortFile = CubeLUTParser::parseFile(folder_.path() / "short.cube");
  ASSERT_FALSE(shortFile.has_value());
  EXPECT_EQ(shortFile.error().description(), "Expected 8 LUT entries, got 1");
}

}  // namespace
}  // namespace qel::color
