#include <gtest/gtest.h>

#include <vector>

#include "color/cube_lut.hpp"

namespace qel::color {
namespace {

CubeLUT cubeLutIdentity2() {
  CubeLUT lut;
  lut.size = 2;
  std::vector<float> samples;
  for (int i = 0; i < 8; ++i) samples.insert(samples.end(), {float(i & 1), float((i >> 1) & 1), float(i >> 2), 1.0f});
  lut.data = CubeLUTSamples(std::move(samples));
  return lut;
}

// Copies share one storage (what a cache keys on); an equal table built
// anew has its own; equality goes by content either way.
TEST(CubeLUTSamplesTest, CopiesShareStorageAndEqualityIsByContent) {
  const CubeLUT original = cubeLutIdentity2();
  const CubeLUT copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
  const CubeLUT rebuilt = cubeLutIdentity2();
  EXPECT_EQ(copy.data.identity(), original.data.identity());
  EXPECT_NE(rebuilt.data.identity(), original.data.identity());
  EXPECT_EQ(rebuilt, original);
  EXPECT_EQ(copy.data.data(), original.data.data()) << "no samples were copied";
}

// Writing through a shared table detaches it: the other holder keeps its
// samples and its identity, and the writer's table is recognisably new.
TEST(CubeLUTSamplesTest, WritingDetachesSharedStorage) {
  const CubeLUT original = cubeLutIdentity2();
  CubeLUT edited = original;
  edited.data[0] = 0.25f;
  EXPECT_NE(edited.data.identity(), original.data.identity());
  EXPECT_EQ(original.data[0], 0.0f);
  EXPECT_EQ(edited.data[0], 0.25f);
  EXPECT_NE(edited, original);

  // A sole owner writes in place; inserts work on a detached table too.
  edited.data[1] = 0.5f;
  edited.data.insert(edited.data.end(), {1, 2, 3, 4});
  EXPECT_EQ(edited.data.size(), 36u);
  EXPECT_EQ(edited.data[35], 4.0f);

  CubeLUT empty;
  EXPECT_EQ(empty.data.identity(), nullptr);
  EXPECT_TRUE(empty.data.empty());
  EXPECT_EQ(empty.data.begin(), empty.data.end());
}

}  // namespace
}  // namespace qel::color
