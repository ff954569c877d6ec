/*
 * Builds tiny pictures from known pixel values, applies an image operation, renders the result on
 * the CPU and compares it with numbers worked out by hand. The helpers at the top make a one-row
 * picture, render it and read back its first pixel, so most pointwise checks are a single
 * expression. Operations that can refuse their arguments return an optional, and the tests probe
 * both the value and the refusal. Later tests follow the same path through pixel buffers and JPEG
 * bytes, where storage order, rounding and size limits come into play.
 */
#include <gtest/gtest.h>

#include <lcms2.h>

#include <cmath>
#include <memory>
#include <vector>

#include "platform/gpu/half_float.hpp"
#include "platform/image/color_matching.hpp"
#include "platform/image/cpu_image_renderer.hpp"
#include "platform/image/image.hpp"
#include "platform/image/jpeg_encoder.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "support/icc_test_profiles.hpp"

namespace qel::platform::image {
namespace {

// Dereferences the lookup unchecked, so pass only names that ColorSpace::named knows; an unknown
// one would be undefined behaviour here, not a test failure.
ColorSpace imageOpsNamed(std::string_view name) { return *ColorSpace::named(name); }

// A one-row picture of the given pixels.
Image imageOpsRow(const std::vector<FloatPixel>& pixels, ColorSpace space = ColorSpace::sRGB()) {
  // The width follows the number of pixels, so callers are expected to pass at least one.
  auto picture = FloatImage::create(std::int64_t(pixels.size()), 1, std::move(space));
  for (std::size_t x = 0; x < pixels.size(); ++x) picture->setPixel(int(x), 0, pixels[x]);
  return *Image::fromFloatImage(std::move(*picture));
}

// Renders the whole picture and keeps just its leftmost pixel; tests that look at several pixels
// call the renderer themselves.
FloatPixel imageOpsFirst(const Image& image) { return CpuImageRenderer::render(image)->pixel(0, 0); }

// Compares the four components one by one, alpha included, and goes on after a mismatch so that
// each wrong component is reported. A tolerance of 0 demands equality.
void imageOpsExpectNear(const FloatPixel& actual, const FloatPixel& expected, float tolerance) {
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(actual[c], expected[c], tolerance) << "component " << c;
}

TEST(ImageOperations, PointwiseOperationsTable) {
  // The values are picked to expose hidden clamping: green lies below 0, blue above 1, and alpha
  // is neither 0 nor 1, so an operation that wrongly touches alpha shows up.
  const Image source = imageOpsRow({{0.5f, -0.25f, 2.0f, 0.8f}});
  // Serves as an open bound for alpha in the clamp case, which leaves 0.8 as it is.
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    Image image;
    // Scale and bias gives 0.5 × 2 + 0.1 = 1.1 for red and 2 × 0.5 − 1 = 0 for blue. In the mix
    // case the fraction weights the source, not the other picture: 0.5 × 0.25 + 1 × 0.75 = 0.875.
    // Tagging as Display P3 leaves the numbers alone, unlike matching, which would convert them.
    FloatPixel expected;
  } cases[] = {
      {"matrix scale and bias",
       source.applyingColorMatrix(ColorMatrix::scaleAndBias({2, 4, 0.5f}, {0.1f, 0, -1})),
       {1.1f, -1.0f, 0.0f, 0.8f}},
      {"matrix mixes channels",
       source.applyingColorMatrix(ColorMatrix{{0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 0.5f}, {0, 0, 0, 0}}),
       {-0.25f, 0.5f, 2.0f, 0.4f}},
      {"clamp", source.clampingComponents({0, 0, 0, -inf}, {1, 1, 1, inf}), {0.5f, 0.0f, 1.0f, 0.8f}},
      {"gamma clamps negatives first", source.applyingGamma(2), {0.25f, 0.0f, 4.0f, 0.8f}},
      {"mix", source.mixing(imageOpsRow({{1, 1, 1, 1}}), 0.25f), {0.875f, 0.6875f, 1.25f, 0.95f}},
      {"tag keeps values", source.taggedAs(imageOpsNamed(kCGColorSpaceDisplayP3)), {0.5f, -0.25f, 2.0f, 0.8f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    imageOpsExpectNear(imageOpsFirst(c.image), c.expected, 1e-6f);
  }
}

// Samples f at evenly spaced points per axis; its second argument is the channel, 0 to 2, so one
// function can give each channel its own curve. Entries are four floats with alpha 1.
ColorCubeTable imageOpsCube(int size, float (*f)(float, int)) {
  auto data = std::make_shared<std::vector<float>>();
  // Red varies fastest and blue slowest, so entry (r, g, b) sits at r + size × (g + size × b).
  // With size 3, the point (1, 2, 0) is entry 7 and starts at float 28.
  for (int b = 0; b < size; ++b)
    for (int g = 0; g < size; ++g)
      for (int r = 0; r < size; ++r) {
        // Divides by size − 1 so that the last point lands on 1; the size must therefore be at
        // least 2.
        const float step = 1.0f / float(size - 1);
        data->insert(data->end(), {f(r * step, 0), f(g * step, 1), f(b * step, 2), 1.0f});
      }
  return {size, data};
}

TEST(ImageOperations, ColorCubeIsTrilinearAndClampsItsInput) {
  // Two points per axis are enough for an identity, because linear interpolation between the
  // corners returns the input itself.
  const auto identity = imageOpsCube(2, [](float v, int) { return v; });
  const auto swapped = imageOpsCube(3, [](float v, int c) { return c == 0 ? 1 - v : v * v; });
  // The second pixel leaves the range 0 to 1 on both sides, to show that the lookup clamps before
  // it reads the table.
  const Image source = imageOpsRow({{0.25f, 0.5f, 0.75f, 0.5f}, {-0.5f, 1.5f, 0.5f, 1}});
  const auto identical = CpuImageRenderer::render(*source.applyingColorCube(identity));
  // Alpha stays at the source's 0.5 although the table holds 1 there.
  imageOpsExpectNear(identical->pixel(0, 0), {0.25f, 0.5f, 0.75f, 0.5f}, 1e-6f);
  imageOpsExpectNear(identical->pixel(1, 0), {0.0f, 1.0f, 0.5f, 1}, 1e-6f);
  // Between the points of a 3-point table the curve is linear: 0.25 lies
  // halfway between 0 (→ 0) and 0.5 (→ 0.25).
  const auto mapped = CpuImageRenderer::render(*source.applyingColorCube(swapped));
  // Red is 1 − 0.25 = 0.75. Green 0.5 falls on a table point, giving 0.25. Blue 0.75 lies halfway
  // between the entries 0.25 and 1, giving 0.625 where the true square would be 0.5625.
  imageOpsExpectNear(mapped->pixel(0, 0), {0.75f, 0.25f, 0.625f, 0.5f}, 1e-6f);

  // A size of 3 needs 27 × 4 = 108 floats, but the identity table holds 8 × 4 = 32, so the
  // mismatch is refused.
  EXPECT_FALSE(source.applyingColorCube(ColorCubeTable{3, identity.data}).has_value());
  // Four floats are the right amount for size 1, so it is the size itself that is refused: one
  // point leaves nothing to interpolate between.
  EXPECT_FALSE(source.applyingColorCube(ColorCubeTable{1, std::make_shared<std::vector<float>>(4, 0.0f)}));
}

TEST(ImageOperations, MatchingBetweenNamedSpaces) {
  const ColorSpace srgb = ColorSpace::sRGB();
  const ColorSpace linear = imageOpsNamed(kCGColorSpaceExtendedLinearSRGB);
  const ColorSpace linear2020 = imageOpsNamed(kCGColorSpaceExtendedLinearITUR_2020);
  const ColorSpace pq = imageOpsNamed(kCGColorSpaceITUR_2100_PQ);
  const ColorSpace hlg = imageOpsNamed(kCGColorSpaceITUR_2100_HLG);
  const struct {
    const char* name;
    ColorSpace from;
    ColorSpace to;
    FloatPixel in;
    FloatPixel expected;
    // Allowed error of the forward conversion; the way back uses a fixed 2e-3 for each case. In
    // the extended case 0.04 lies below the sRGB threshold of 0.04045, so it decodes on the
    // straight segment as 0.04 / 12.92 = 0.003096.
    float tolerance;
  } cases[] = {
      {"sRGB decode", srgb, linear, {0.5f, 1.0f, 0.0f, 1}, {0.21404f, 1.0f, 0.0f, 1}, 1e-5f},
      {"extended values keep their sign",
       srgb,
       linear,
       {-0.5f, 1.5f, 0.04f, 1},
       {-0.21404f, 2.5371f, 0.0030960f, 1},
       1e-4f},
      {"BT.709 red in BT.2020", linear, linear2020, {1, 0, 0, 1}, {0.6274f, 0.0691f, 0.0164f, 1}, 2e-4f},
      // PQ: reference white (203 nits) is relative light 1.
      {"PQ reference white", pq, linear2020, {0.58069f, 0.58069f, 0.58069f, 1}, {1, 1, 1, 1}, 2e-3f},
      // HLG 0.75 is 0.2647 scene light: grey on a 1000-nit display gives
      // 1000 × 0.2647^1.2 = 203 nits.
      {"HLG grey at reference white", hlg, linear2020, {0.75f, 0.75f, 0.75f, 1}, {1, 1, 1, 1}, 5e-3f},
      {"DCI-P3 white adapts to D65 white",
       imageOpsNamed(kCGColorSpaceDCIP3),
       linear,
       {1, 1, 1, 1},
       {1, 1, 1, 1},
       2e-3f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto matched = imageOpsRow({c.in}, c.from).matchingColorSpace(c.to);
    ASSERT_TRUE(matched.has_value());
    // The result must carry the target space as its tag, since the conversion back starts from
    // that tag.
    EXPECT_EQ(matched->colorSpace(), c.to);
    imageOpsExpectNear(imageOpsFirst(*matched), c.expected, c.tolerance);
    // And back.
    imageOpsExpectNear(imageOpsFirst(*matched->matchingColorSpace(c.from)), c.in, 2e-3f);
  }
}

TEST(ImageOperations, IccSpaceIsMatchedThroughItsBakedCube) {
  // An RGB profile with BT.709 primaries and a tabulated curve that is none
  // of the named ones.
  using qel::test::bentCurve;
  const auto bytes = qel::test::bentCurveRGBProfile({{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}}, 256);
  ASSERT_FALSE(bytes.empty());

  const auto space = ColorSpace::fromICCProfile(bytes);
  ASSERT_TRUE(space.has_value());
  // Guards the premise of the test: if the reader recognised the curve as a named one, the profile
  // would no longer stand for an arbitrary ICC space.
  ASSERT_EQ(space->transfer, ColorSpaceTransfer::other);
  const ColorSpace linear = imageOpsNamed(kCGColorSpaceExtendedLinearSRGB);
  const auto matched = imageOpsRow({{0.3f, 0.6f, 0.9f, 1}}, *space).matchingColorSpace(linear);
  ASSERT_TRUE(matched.has_value());
  // The profile shares its primaries with the linear sRGB target, so no channel mixing is expected
  // and each channel comes out as the value of the curve alone.
  imageOpsExpectNear(imageOpsFirst(*matched), {float(bentCurve(0.3)), float(bentCurve(0.6)), float(bentCurve(0.9)), 1},
                     3e-3f);
  imageOpsExpectNear(imageOpsFirst(*matched->matchingColorSpace(*space)), {0.3f, 0.6f, 0.9f, 1}, 5e-3f);

  ColorSpace broken = *space;
  // Twenty bytes are less than the 128-byte ICC header, so the profile is unreadable. The
  // primaries and transfer fields are still filled in, which shows that matching does not fall
  // back on them.
  broken.iccProfile.resize(20);
  EXPECT_FALSE(imageOpsRow({{0, 0, 0, 1}}, broken).matchingColorSpace(linear).has_value());
}

TEST(ImageOperations, ResamplingCropsFlipsAndAveragesInLight) {
  // Red holds the column and green the row, so each pixel tells where it came from after a crop or
  // flip.
  auto picture = FloatImage::create(4, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) picture->setPixel(x, y, {float(x), float(y), float(x * y), 1});
  // Passes the picture without moving it, because it is compared with the same-size resampling
  // further down.
  const Image image = *Image::fromFloatImage(*picture);

  // Asks for rows 2 to 6 of a picture that ends at row 3; the rectangle is cut to what exists,
  // giving height 2.
  const auto crop = CpuImageRenderer::render(*image.cropped(1, 2, 2, 5));
  ASSERT_EQ(crop->width(), 2);
  ASSERT_EQ(crop->height(), 2);
  EXPECT_EQ(crop->pixel(0, 0), (FloatPixel{1, 2, 2, 1}));
  EXPECT_EQ(crop->pixel(1, 1), (FloatPixel{2, 3, 6, 1}));
  // Column 4 is one past the last, so nothing of the rectangle overlaps the picture.
  EXPECT_FALSE(image.cropped(4, 0, 2, 2).has_value());

  const auto flipped = CpuImageRenderer::render(image.flippedVertically());
  EXPECT_EQ(flipped->pixel(3, 0), (FloatPixel{3, 3, 9, 1}));
  EXPECT_EQ(flipped->pixel(0, 3), (FloatPixel{0, 0, 0, 1}));

  // Halving: each output pixel is a tent over four source pixels (weights
  // 1:3:3:1), so the ramp 0..3 gives 0.625 and 2.375 (edges repeat).
  const auto half = CpuImageRenderer::render(*image.resampled({0, 0, 4, 4}, 2, 2));
  // With the edge repeated, the samples are 0, 0, 1, 2, and (0 + 0 + 3 + 2) / 8 = 0.625. On the
  // right they are 1, 2, 3, 3, giving 19 / 8 = 2.375.
  EXPECT_NEAR(half->pixel(0, 0)[0], 0.625f, 1e-6f);
  EXPECT_NEAR(half->pixel(1, 0)[0], 2.375f, 1e-6f);
  // Green is the vertical ramp, so this shows the same filter working down the columns.
  EXPECT_NEAR(half->pixel(0, 1)[1], 2.375f, 1e-6f);

  // Same size on pixel centres copies; doubling interpolates between them.
  EXPECT_EQ(*CpuImageRenderer::render(*image.resampled({0, 0, 4, 4}, 4, 4)), *picture);
  const auto doubled = CpuImageRenderer::render(*image.resampled({0, 0, 4, 4}, 8, 8));
  // The centre of output pixel 1 is 1.5 / 2 = 0.75 in source coordinates, a quarter of the way
  // from the centre at 0.5 to the one at 1.5, hence 0.25.
  EXPECT_NEAR(doubled->pixel(1, 0)[0], 0.25f, 1e-6f);
  EXPECT_NEAR(doubled->pixel(2, 0)[0], 0.75f, 1e-6f);

  EXPECT_FALSE(image.resampled({0, 0, 0, 4}, 2, 2).has_value());
  // NaN compares false with everything, so a plain check for a width of 0 or less would let it
  // through.
  EXPECT_FALSE(image.resampled({0, 0, NAN, 4}, 2, 2).has_value());
  EXPECT_FALSE(image.resampled({0, 0, 4, 4}, 0, 2).has_value());
}

TEST(ImageOperations, ToneMapsScaleColourWithTheLuminanceCurve) {
  // A curve that halves: SDR white (203 nits) comes out at 101.5 nits, i.e.
  // relative 1.015, clamped to 1.
  auto halving = std::make_shared<ToneCurve>(ToneCurve{[](double nits, double) { return nits / 2; }, "", ""});
  const Image linear =
      imageOpsRow({{1, 1, 1, 1}, {0.5f, 0.25f, 0, 1}, {0, 0, 0, 1}}, imageOpsNamed(kCGColorSpaceExtendedLinearSRGB));
  const auto sdr = CpuImageRenderer::render(*linear.toneMappedToSDR(halving, 1000));
  imageOpsExpectNear(sdr->pixel(0, 0), {1, 1, 1, 1}, 1e-6f);
  // White maps 203 nits to 101.5, and this curve keeps the same ratio at any luminance. The gain
  // is thus 1.015 for the pixel as a whole: 0.5 becomes 0.5075 and 0.25 becomes 0.25375.
  imageOpsExpectNear(sdr->pixel(1, 0), {0.5075f, 0.25375f, 0, 1}, 1e-5f);
  // Black has no luminance, so a gain taken as nits out over nits in would be 0 / 0; the zero
  // tolerance also rejects a NaN.
  imageOpsExpectNear(sdr->pixel(2, 0), {0, 0, 0, 1}, 0);

  // Headroom: 100 nits per unit in, nits ÷ 100 out; the curve receives the
  // peak max(headroom, 1) × 100.
  double seenPeak = 0;
  // Captures seenPeak by reference, so the curve must not be run once this test has returned.
  auto recording = std::make_shared<ToneCurve>(ToneCurve{[&](double nits, double peak) {
                                                           seenPeak = peak;
                                                           return std::min(nits, 100.0);
                                                         },
                                                         "", ""});
  const Image bright = imageOpsRow({{2, 0.5f, 0.5f, 1}}, imageOpsNamed(kCGColorSpaceExtendedLinearSRGB));
  // The luminance is about 0.819, or 82 nits, which the curve passes unchanged. The gain is 1, and
  // red 2 is brought down to 1 by the final clamp. The headroom of 0.5 counts as 1, hence the peak
  // of 100.
  imageOpsExpectNear(imageOpsFirst(*bright.toneMappedToSDRHeadroom(recording, 0.5f)), {1, 0.5f, 0.5f, 1}, 1e-6f);
  EXPECT_EQ(seenPeak, 100.0);
  (void)CpuImageRenderer::render(*bright.toneMappedToSDRHeadroom(recording, 4));
  EXPECT_EQ(seenPeak, 400.0);
  EXPECT_FALSE(bright.toneMappedToSDR(recording, NAN).has_value());
  EXPECT_FALSE(bright.toneMappedToSDRHeadroom(recording, INFINITY).has_value());
}

TEST(ImageOperations, PixelBufferSourcesAndOutputs) {
  // Video-range BT.709 '420v' with one chroma cell (Cb 128, Cr 240) under
  // black and white luma.
  auto yuv = PixelBuffer::create(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 2, 2);
  ASSERT_TRUE(yuv.has_value());
  for (int y = 0; y < 2; ++y) {
    (*yuv)->row(0, y)[0] = 16;
    (*yuv)->row(0, y)[1] = 235;
  }
  (*yuv)->row(1, 0)[0] = 128;
  (*yuv)->row(1, 0)[1] = 240;
  const auto decoded = CpuImageRenderer::render(*Image::fromPixelBuffer(*yuv, ColorSpace::sRGB()));
  // Cr 240 is the top of the video range: (240 − 128) / 224 = 0.5. Red then gains 2 × 0.7874 × 0.5
  // = 0.7874 and green loses about 0.234, while the neutral Cb leaves blue at 0 over black luma.
  const float cr = 112.0f / 224.0f;
  imageOpsExpectNear(decoded->pixel(0, 0), {2 * (1 - 0.2126f) * cr, -0.2126f * 2 * (1 - 0.2126f) * cr / 0.7152f, 0, 1},
                     1e-5f);
  // Values beyond [0, 1] survive the decode (white with strong Cr).
  EXPECT_NEAR(decoded->pixel(1, 1)[0], 1 + 2 * (1 - 0.2126f) * cr, 1e-5f);

  // BGRA and RGhA out, then back in as sources.
  const Image linearRow = imageOpsRow({{0.22f, 1.5f, -0.1f, 1}}, imageOpsNamed(kCGColorSpaceExtendedLinearSRGB));
  auto bgra = PixelBuffer::create(kCVPixelFormatType_32BGRA, 1, 1);
  // The row is linear but the buffer is to hold sRGB, so the renderer converts before it rounds to
  // bytes: 0.22 encodes to 0.5064, and 0.5064 × 255 gives 129.
  ASSERT_TRUE(CpuImageRenderer::renderToPixelBuffer(linearRow, **bgra, ColorSpace::sRGB()));
  const auto bgraBytes = (*bgra)->row(0, 0);
  EXPECT_EQ(bgraBytes[0], 0);    // blue clamped
  EXPECT_EQ(bgraBytes[1], 255);  // green clamped
  EXPECT_EQ(bgraBytes[2], 129);  // sRGB 0.5064
  auto half = PixelBuffer::create(kCVPixelFormatType_64RGBAHalf, 1, 1);
  // Uses the row's own space, so no conversion takes place and the half floats keep 1.5 and −0.1
  // where the byte formats clamp.
  ASSERT_TRUE(CpuImageRenderer::renderToPixelBuffer(linearRow, **half, linearRow.colorSpace()));
  const auto back = imageOpsFirst(*Image::fromPixelBuffer(*half, linearRow.colorSpace()));
  imageOpsExpectNear(back, {0.22f, 1.5f, -0.1f, 1}, 1e-3f);

  auto wrongSize = PixelBuffer::create(kCVPixelFormatType_32BGRA, 2, 1);
  EXPECT_FALSE(CpuImageRenderer::renderToPixelBuffer(linearRow, **wrongSize, ColorSpace::sRGB()));
  auto yuvOut = PixelBuffer::create(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 2, 2);
  EXPECT_FALSE(CpuImageRenderer::renderToPixelBuffer(linearRow, **yuvOut, ColorSpace::sRGB()));
  // Six pixels make one full group of this packed format, so the refusal is due to the format and
  // not to an odd width.
  auto packed = PixelBuffer::create(kCVPixelFormatType_422YpCbCr10, 6, 2);
  EXPECT_FALSE(Image::fromPixelBuffer(*packed, ColorSpace::sRGB()).has_value());

  const auto rgba = CpuImageRenderer::renderToRgba8(linearRow);
  ASSERT_TRUE(rgba.has_value());
  EXPECT_EQ(rgba->pixel(0, 0), (Rgba8{129, 255, 0, 255}));
  EXPECT_EQ(rgba->colorSpace(), ColorSpace::sRGB());
}

TEST(ImageOperations, JpegEncodingKeepsTheSize) {
  // Neither side is a multiple of the 8-pixel JPEG block, so the size has to come from the header
  // and not from the padded blocks.
  auto picture = Rgba8Image::create(37, 21);
  picture->fill({200, 40, 90, 255});
  const auto jpeg = encodeJpeg(*picture, 82);
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(jpegSize(*jpeg), (JpegSize{37, 21}));
  EXPECT_FALSE(encodeJpeg(*picture, 0).has_value());
  EXPECT_FALSE(encodeJpeg(Rgba8Image(), 50).has_value());
  EXPECT_FALSE(jpegSize({1, 2, 3}).has_value());

  const auto decoded = decodeJpeg(*jpeg);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width(), 37);
  // JPEG is lossy, so the colour is compared with some slack, in the middle of a flat fill.
  EXPECT_NEAR(decoded->pixel(18, 10).r, 200, 3);
  // The limit counts pixels: the picture has 777, and a limit of 776 refuses it.
  EXPECT_FALSE(decodeJpeg(*jpeg, 37 * 21 - 1).has_value());
  // A header declaring 30000 × 30000 is refused before anything is made.
  auto huge = *jpeg;
  // Looks for the baseline frame header FF C0. After the marker come two length bytes and one
  // precision byte, then height at +5 and width at +7, both big-endian; 0x7530 is 30000. The loop
  // bound keeps the write at i + 8 inside the data.
  for (std::size_t i = 0; i + 8 < huge.size(); ++i) {
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      huge[i + 5] = 0x75;
      huge[i + 6] = 0x30;
      huge[i + 7] = 0x75;
      huge[i + 8] = 0x30;
      break;
    }
  }
  // Reading the size alone still succeeds, which also proves that the patch above found its
  // marker.
  EXPECT_EQ(jpegSize(huge), (JpegSize{30000, 30000}));
  EXPECT_FALSE(decodeJpeg(huge).has_value());
}

TEST(ImageOperations, JpegHeadersAndLenientDecoding) {
  auto picture = Rgba8Image::create(16, 8);
  picture->fill({10, 200, 30, 255});
  auto jpeg = encodeJpeg(*picture, 82).value();
  EXPECT_EQ(readJpegHeader(jpeg), (JpegHeader{16, 8, JpegColorSpace::yCbCr}));
  EXPECT_FALSE(readJpegHeader(std::span<const std::uint8_t>()).has_value());
  EXPECT_FALSE((JpegHeader{1, 1, JpegColorSpace::cmyk}.decodesToRgb()));

  // Stray bytes after the first header segment (FF E0 and its length):
  // the decoder skips them with a warning and decodes to the end.
  ASSERT_EQ(jpeg[3], 0xE0);
  // The segment length at bytes 4 and 5 is big-endian and counts itself, so the segment ends at 4
  // + length. With a length of 16 the stray bytes go in at offset 20, between two segments and not
  // inside one.
  jpeg.insert(jpeg.begin() + 4 + (jpeg[4] << 8 | jpeg[5]), {0x00, 0x00});
  EXPECT_FALSE(decodeJpeg(jpeg).has_value());
  const auto lenient = decodeJpeg(jpeg, JpegDecodeLimits{.limitProgressiveScans = true, .acceptWarnings = true});
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->width(), 16);
  // 16 × 8 is 128 pixels, one more than allowed here: accepting warnings does not lift the pixel
  // limit.
  EXPECT_FALSE(decodeJpeg(jpeg, JpegDecodeLimits{.maximumPixels = 127, .acceptWarnings = true}).has_value());
}

}  // namespace
}  // namespace qel::platform::image
