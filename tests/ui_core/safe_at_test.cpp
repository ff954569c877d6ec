// Bounds-checked access over several collections and index types.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ui/core/kit/safe_at.hpp"

namespace qel::ui {
namespace {

// Checks that safeAt gives the element for an index within the collection and an empty optional
// otherwise, whatever the index's integer type or the kind of collection.
TEST(SafeAtTest, ValidIndicesGiveTheElementOthersNone) {
  const std::vector<int> values{10, 20, 30};
  EXPECT_EQ(safeAt(values, 0), 10);
  EXPECT_EQ(safeAt(values, 2u), 30);
  EXPECT_EQ(safeAt(values, std::int64_t{1}), 20);
  EXPECT_EQ(safeAt(values, std::uint8_t{2}), 30);
  EXPECT_EQ(safeAt(values, 3), std::nullopt);  // the end index
  EXPECT_EQ(safeAt(values, -1), std::nullopt);
  // The most negative value has no positive counterpart, so a check that negated the index would
  // overflow here.
  EXPECT_EQ(safeAt(values, std::int64_t{INT64_MIN}), std::nullopt);
  // Converted to a signed type this would turn into -1, so a large unsigned index has to be
  // refused as it stands.
  EXPECT_EQ(safeAt(values, SIZE_MAX), std::nullopt);
}

TEST(SafeAtTest, EmptyCollectionsSpansArraysAndStrings) {
  const std::vector<std::string> empty;
  EXPECT_EQ(safeAt(empty, 0), std::nullopt);
  const std::array<double, 2> pair{1.5, 2.5};
  const std::span<const double> span(pair);
  EXPECT_EQ(safeAt(span, 1), 2.5);
  // The shortened span holds one element, so index 1 is already its end.
  EXPECT_EQ(safeAt(span.subspan(1), 1), std::nullopt);
  EXPECT_EQ(safeAt(std::span<const double>{}, 0), std::nullopt);
  EXPECT_EQ(safeAt(std::string("ab"), 1), 'b');
  EXPECT_EQ(safeAt(std::string("ab"), -2), std::nullopt);
}

}  // namespace
}  // namespace qel::ui
