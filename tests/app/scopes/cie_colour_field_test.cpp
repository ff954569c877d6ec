// The CIE colour field: its size, its pixels against an independent
// inside test of the locus, and the cache that renders once per width, on a
// ManualExecutor standing for both the background loop and the interface
// thread.
#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <vector>

#include "app/scopes/cie_colour_field.hpp"
#include "platform/runtime/manual_executor.hpp"

namespace qel::app::test {
namespace {

using Key = CIEColourField::Key;

// The winding number of the closed locus around (x, y), counted edge by
// edge on which side the point lies: another way to the same answer. None
// for a point on an edge, which either answer may claim (long wavelengths
// lie on x + y = 1, and so do some pixel centres).
std::optional<bool> insideLocus(double x, double y) {
  const auto locus = color::VideoScopeCIE::spectralLocus();
  int winding = 0;
  for (std::size_t i = 0; i < locus.size(); ++i) {
    const color::ScopePoint a = locus[i].xy;
    const color::ScopePoint b = locus[(i + 1) % locus.size()].xy;
    const double side = (b.x - a.x) * (y - a.y) - (x - a.x) * (b.y - a.y);
    const double along = (x - a.x) * (b.x - a.x) + (y - a.y) * (b.y - a.y);
    const double length2 = (b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y);
    if (std::abs(side) <= 1e-12 && along >= 0 && along <= length2) return std::nullopt;
    if (a.y <= y && b.y > y && side > 0) ++winding;
    if (a.y > y && b.y <= y && side < 0) --winding;
  }
  return winding != 0;
}

std::uint8_t expectedByte(double component) { return std::uint8_t(std::floor(102 * component + 0.5)); }

TEST(CIEColourFieldTest, RowsFollowTheWidth) {
  for (const auto& [width, height] : {std::pair{128, 144}, std::pair{256, 288}, std::pair{512, 576}}) {
    EXPECT_EQ(CIEColourField::heightFor(width), height);
    const auto image = CIEColourField::render(width);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), width);
    EXPECT_EQ(image->height(), height);
  }
  EXPECT_FALSE(CIEColourField::render(0));
  EXPECT_FALSE(CIEColourField::render(128, {}));
}

TEST(CIEColourFieldTest, InsideTheLocusTheDisplayColourAtFortyPercentOutsideTransparent) {
  const int width = 128;
  const auto image = CIEColourField::render(width);
  ASSERT_TRUE(image);
  const int height = image->height();
  int inside = 0;
  int onEdge = 0;
  for (int row = 0; row < height; ++row) {
    const double y = (1 - (row + 0.5) / height) * 0.9;
    for (int column = 0; column < width; ++column) {
      const double x = (column + 0.5) * 0.8 / width;
      const platform::Rgba8 pixel = image->pixel(column, row);
      const std::optional<bool> expectInside = insideLocus(x, y);
      if (!expectInside) {
        ++onEdge;
        continue;
      }
      if (!*expectInside) {
        ASSERT_EQ(pixel, (platform::Rgba8{0, 0, 0, 0})) << column << ", " << row;
        continue;
      }
      ++inside;
      const auto rgb = color::VideoScopeCIE::displayColor(x, y);
      ASSERT_EQ(pixel, (platform::Rgba8{expectedByte(rgb[0]), expectedByte(rgb[1]), expectedByte(rgb[2]), 255}))
          << column << ", " << row;
    }
  }
  EXPECT_LT(onEdge, 4);
  // The horseshoe covers roughly half of the window.
  EXPECT_GT(inside, width * height / 3);
  EXPECT_LT(inside, width * height * 2 / 3);
}

TEST(CIEColourFieldTest, ThePurpleLineClosesTheHorseshoe) {
  // The line from 700 nm back to 380 nm passes x = 0.45 at y ≈ 0.133.
  const auto image = CIEColourField::render(512);
  ASSERT_TRUE(image);
  const auto pixelAt = [&](double x, double y) {
    return image->pixel(int(x / 0.8 * 512), int((1 - y / 0.9) * 576));
  };
  EXPECT_EQ(pixelAt(0.45, 0.16).a, 255);
  EXPECT_EQ(pixelAt(0.45, 0.11).a, 0);
  EXPECT_EQ(pixelAt(0.45, 0.11), (platform::Rgba8{0, 0, 0, 0}));
  // Above the top of the locus, and right of its red end.
  EXPECT_EQ(pixelAt(0.1, 0.88).a, 0);
  EXPECT_EQ(pixelAt(0.76, 0.2).a, 0);
  EXPECT_EQ(pixelAt(0.3127, 0.329).a, 255);
}

TEST(CIEColourFieldTest, KeysFollowThePlotsPixelWidth) {
  const struct {
    double plotWidth;
    double scale;
    std::optional<int> width;
  } cases[] = {
      {100, 2, 256}, {300, 2, 512}, {200, 3, 512}, {64, 1, 128}, {128, 1, 128}, {129, 1, 256},
      {256, 1, 256}, {1000, 1, 512}, {0, 2, std::nullopt}, {-5, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto key = CIEColourField::keyFor(c.plotWidth, c.scale);
    SCOPED_TRACE(testing::Message() << c.plotWidth << " pt at " << c.scale);
    ASSERT_EQ(key.has_value(), c.width.has_value());
    if (!key) continue;
    EXPECT_EQ(key->width, *c.width);
    EXPECT_EQ(key->displayScale, c.scale);
  }
}

class CIEColourFieldCacheTest : public ::testing::Test {
 protected:
  CIEColourField::InterfacePoster poster() {
    return [this](std::move_only_function<void()> job) { loop_.post(std::move(job)); };
  }

  // Counts the renders it runs; renders width 8 for every width asked (the
  // cache never looks inside), or nothing when `fails`.
  CIEColourField::Renderer countingRenderer(bool fails = false) {
    return [this, fails](int width) -> std::optional<platform::Rgba8Image> {
      widthsRendered_.push_back(width);
      if (fails) return CIEColourField::render(width, {});
      return CIEColourField::render(8);
    };
  }

  platform::ManualExecutor loop_;
  std::vector<int> widthsRendered_;
};

TEST_F(CIEColourFieldCacheTest, KeysOfOneWidthShareOneRender) {
  CIEColourField cache(loop_, poster(), countingRenderer());
  std::vector<CIEColourField::Image> delivered;
  auto first = cache.image({256, 2}, [&](CIEColourField::Image image) { delivered.push_back(image); });
  auto second = cache.image({256, 1}, [&](CIEColourField::Image image) { delivered.push_back(image); });
  auto other = cache.image({512, 1}, [&](CIEColourField::Image image) { delivered.push_back(image); });
  EXPECT_TRUE(delivered.empty());
  loop_.runUntilIdle();
  EXPECT_EQ(widthsRendered_, (std::vector<int>{256, 512}));
  EXPECT_EQ(cache.renderCount(), 2u);
  EXPECT_EQ(cache.keyCount(), 3u);
  ASSERT_EQ(delivered.size(), 3u);
  ASSERT_NE(delivered[0], nullptr);
  EXPECT_EQ(delivered[0], delivered[1]);
  EXPECT_NE(delivered[0], delivered[2]);

  // A finished key, and a new scale of a finished width: one hop later, no render.
  CIEColourField::Image again;
  auto third = cache.image({256, 3}, [&](CIEColourField::Image image) { again = image; });
  EXPECT_EQ(again, nullptr);
  loop_.runUntilIdle();
  EXPECT_EQ(again, delivered[0]);
  EXPECT_EQ(cache.renderCount(), 2u);
}

TEST_F(CIEColourFieldCacheTest, AFailedRenderStaysFailed) {
  CIEColourField cache(loop_, poster(), countingRenderer(true));
  int calls = 0;
  CIEColourField::Image image = std::make_shared<const platform::Rgba8Image>();
  auto wait = cache.image({128, 1}, [&](CIEColourField::Image result) {
    ++calls;
    image = result;
  });
  loop_.runUntilIdle();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(image, nullptr);
  auto retry = cache.image({128, 2}, [&](CIEColourField::Image) { ++calls; });
  loop_.runUntilIdle();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(widthsRendered_.size(), 1u);
}

TEST_F(CIEColourFieldCacheTest, AnAbandonedWaitIsNotCalledAndTheRenderGoesOn) {
  CIEColourField cache(loop_, poster(), countingRenderer());
  int calls = 0;
  {
    auto wait = cache.image({512, 1}, [&](CIEColourField::Image) { ++calls; });
  }
  loop_.runUntilIdle();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(widthsRendered_.size(), 1u);
  // Finished for the next asker.
  auto wait = cache.image({512, 1}, [&](CIEColourField::Image image) { calls += image ? 1 : 100; });
  loop_.runUntilIdle();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(widthsRendered_.size(), 1u);
}

TEST_F(CIEColourFieldCacheTest, AViewKeepsItsImageUntilTheNextArrives) {
  CIEColourField cache(loop_, poster(), countingRenderer());
  int changes = 0;
  CIEColourFieldState state(cache, [&] { ++changes; });
  state.request(Key{128, 1});
  loop_.runUntilIdle();
  const CIEColourField::Image first = state.image();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(changes, 1);

  // A new key while its render runs: the old image stays until the new one.
  state.request(Key{256, 1});
  EXPECT_TRUE(state.isWaiting());
  EXPECT_EQ(state.image(), first);
  loop_.runUntilIdle();
  EXPECT_NE(state.image(), first);
  EXPECT_EQ(changes, 2);

  // Changing the key again before the render ends abandons that wait; the
  // render still finishes for the cache.
  const CIEColourField::Image second = state.image();
  state.request(Key{512, 1});
  state.request(std::nullopt);
  EXPECT_FALSE(state.isWaiting());
  loop_.runUntilIdle();
  EXPECT_EQ(state.image(), second);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(widthsRendered_, (std::vector<int>{128, 256, 512}));

  // A failed render leaves the image as it was.
  CIEColourField failing(loop_, poster(), countingRenderer(true));
  CIEColourFieldState failed(failing, [&] { ++changes; });
  failed.request(Key{128, 1});
  loop_.runUntilIdle();
  EXPECT_EQ(failed.image(), nullptr);
  EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace qel::app::test
