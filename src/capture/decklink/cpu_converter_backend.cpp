/*
 * Packs bi-planar Y'CbCr pictures into output rows and fills 4:4:4 buffers from RGB pictures or
 * test patterns. In `pack`, a SourceReader brings each row to 10-bit scale, one of `repack422`,
 * `transform422` or `rgbRow` turns it into a PackedRow, and a writer lays out the bytes. The other
 * operations go pixel by pixel from R'G'B' through `encodeYCbCr` to `store444`. Workers get
 * separate row ranges and share only values they read, while scratch rows belong to one range. The
 * cached transform is the one changing member here and is reached under its mutex.
 */
#include "capture/decklink/cpu_converter_backend.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/media/pixel_format.hpp"

namespace qel::capture {
namespace {

namespace cc = colour_code;
using platform::PixelBuffer;

// ---- Samples ----------------------------------------------------------------

// The sample rules of the packers: 8 → 10 bits v << 2, 10 → 8 bits
// (v + 2) >> 2 (held below 256 for the top codes).
constexpr std::uint16_t widen(std::uint8_t v) { return static_cast<std::uint16_t>(v << 2); }
// Code 1022 gives 1024 >> 2 = 256, which would wrap to 0 in a byte without the limit; 940 gives
// 235.
constexpr std::uint8_t narrow(std::uint16_t v) { return static_cast<std::uint8_t>(std::min((v + 2) >> 2, 255)); }

// Adding a half before the floor rounds halves up, so 63.5 becomes 64. The clamp has to come
// before the cast, because converting a float outside the integer's range is undefined.
std::uint16_t roundCode(float value, float maximum) {
  return static_cast<std::uint16_t>(std::clamp(std::floor(value + 0.5f), 0.0f, maximum));
}

// One source row at 10-bit scale: Y' per pixel and Cb, Cr per pixel (4:4:4
// sites, repeated from the chroma plane's site for 4:2:0 and 4:2:2).
struct SourceRow {
  // The vectors are resized, not rebuilt, so a SourceRow reused over rows of one width allocates
  // once.
  std::vector<std::uint16_t> y, cb, cr;
};

// Hides depth and chroma layout from the rest of `pack`. It keeps a reference, so the buffer must
// outlive it, and the format must have a second plane for chroma.
class SourceReader {
 public:
  explicit SourceReader(const PixelBuffer& source)
      : source_(source),
        tenBit_(source.formatInfo().bitDepth == 10),
        divX_(source.formatInfo().planes[1].widthDivisor),
        divY_(source.formatInfo().planes[1].heightDivisor) {}

  bool isFull444() const { return divX_ == 1; }

  // Chroma rows are shared by `divY_` luma rows: with a divisor of 2, rows 6 and 7 both read
  // chroma row 3.
  void read(int row, SourceRow& out) const {
    const int width = source_.width();
    out.y.resize(static_cast<std::size_t>(width));
    out.cb.resize(static_cast<std::size_t>(width));
    out.cr.resize(static_cast<std::size_t>(width));
    const std::uint8_t* luma = source_.row(0, row).data();
    const std::uint8_t* chroma = source_.row(1, row / divY_).data();
    // One plain loop per layout, so the compiler can vectorise each.
    if (tenBit_) {
      for (int x = 0; x < width; ++x) out.y[static_cast<std::size_t>(x)] = platform::loadHigh10(luma + 2 * x);
    } else {
      for (int x = 0; x < width; ++x) out.y[static_cast<std::size_t>(x)] = widen(luma[x]);
    }
    if (tenBit_) {
      // A 10-bit site takes four bytes, Cb in the first two and Cr in the next two; an 8-bit site
      // takes one byte for each.
      spreadChroma(width, out, [chroma](int site, int component) {
        return platform::loadHigh10(chroma + 4 * site + 2 * component);
      });
    } else {
      spreadChroma(width, out, [chroma](int site, int component) { return widen(chroma[2 * site + component]); });
    }
  }

 private:
  // Cb and Cr of each pixel from its chroma site; the pixels of a site
  // written without a check for the row's end except at the last one.
  template <class Sample>
  void spreadChroma(int width, SourceRow& out, Sample sample) const {
    // Counts only the sites whose pixels all lie inside the row. Width 5 with a divisor of 2 gives
    // two, covering pixels 0 to 3.
    const int whole = width / divX_;
    for (int site = 0; site < whole; ++site) {
      const std::uint16_t cb = sample(site, 0), cr = sample(site, 1);
      for (int k = 0; k < divX_; ++k) {
        out.cb[static_cast<std::size_t>(site * divX_ + k)] = cb;
        out.cr[static_cast<std::size_t>(site * divX_ + k)] = cr;
      }
    }
    // The pixels left over share one more site, number `whole`. For width 5 that is pixel 4 from
    // site 2, so the chroma row must hold a site for a partial group too.
    for (int x = whole * divX_; x < width; ++x) {
      out.cb[static_cast<std::size_t>(x)] = sample(whole, 0);
      out.cr[static_cast<std::size_t>(x)] = sample(whole, 1);
    }
  }

  const PixelBuffer& source_;
  bool tenBit_;
  int divX_;
  int divY_;
};

// A row of 4:2:2 output samples at 10 bits.
struct PackedRow {
  // Scratch for one output row: 'r210' fills only `rgb`, the 4:2:2 formats fill `y`, `cb` and
  // `cr`, and `r`, `g`, `b` serve as an intermediate step of `transform422`. The writers take the
  // picture width from the size of `y` or `rgb`.
  std::vector<std::uint16_t> y, cb, cr;  // cb, cr per pixel pair
  std::vector<platform::Rgb10> rgb;      // for 'r210'
  std::vector<float> r, g, b;            // transformed R'G'B' of each pixel
};

// The sum is formed as an int, so it can't overflow 16 bits. 511 and 512 give 1024 >> 1 = 512.
std::uint16_t halvesUp(std::uint16_t a, std::uint16_t b) { return static_cast<std::uint16_t>((a + b + 1) >> 1); }

// Pass-through: the samples as they are, the chroma of a pair from its
// site (4:2:0, 4:2:2) or the pair's average (4:4:4).
void repack422(const SourceRow& in, bool full444, PackedRow& out) {
  const std::size_t width = in.y.size(), pairs = (width + 1) / 2;
  out.y = in.y;
  out.cb.resize(pairs);
  out.cr.resize(pairs);
  for (std::size_t k = 0; k < pairs; ++k) {
    // For an odd width the last pair has one pixel, so `b` falls back to `a` and the average
    // leaves its chroma unchanged.
    const std::size_t a = 2 * k, b = std::min(2 * k + 1, width - 1);
    // Without 4:4:4 both pixels of a pair already carry the same site's value, so the first is
    // enough.
    out.cb[k] = full444 ? halvesUp(in.cb[a], in.cb[b]) : in.cb[a];
    out.cr[k] = full444 ? halvesUp(in.cr[a], in.cr[b]) : in.cr[a];
  }
}

// BT.709 video-range Y'CbCr (10-bit scale, unrounded) of encoded R'G'B'.
std::array<float, 3> rec709Codes(const std::array<float, 3>& rgb) {
  const float y = 0.2126f * rgb[0] + 0.7152f * rgb[1] + 0.0722f * rgb[2];
  // The divisors are 2 × (1 − 0.0722) and 2 × (1 − 0.2126), which bring the colour differences to
  // ±0.5. White gives 940, 512, 512. The codes stay unrounded so that a pair's chroma is rounded
  // once, after averaging.
  return {64.0f + 876.0f * y, 512.0f + 896.0f * (rgb[2] - y) / 1.8556f, 512.0f + 896.0f * (rgb[0] - y) / 1.5748f};
}

// The rows of a transformed 4:2:2 row: Y' of each pixel, Cb and Cr of each
// pair from the mean of its two pixels' codes. `r`, `g` and `b` hold one
// pixel more than `width` when it is odd, the last one repeated, so that the
// last pair is that pixel with itself; `y` takes both pixels of every pair.
// One plain loop without branches, so the compiler can vectorise it.
[[gnu::always_inline]] inline void pairCodesBody(const float* r, const float* g, const float* b, std::size_t pairs,
                                                 std::uint16_t* y, std::uint16_t* cb, std::uint16_t* cr) {
  for (std::size_t k = 0; k < pairs; ++k) {
    const std::array<float, 3> first = rec709Codes({r[2 * k], g[2 * k], b[2 * k]});
    const std::array<float, 3> second = rec709Codes({r[2 * k + 1], g[2 * k + 1], b[2 * k + 1]});
    y[2 * k] = roundCode(first[0], 1023.0f);
    y[2 * k + 1] = roundCode(second[0], 1023.0f);
    cb[k] = roundCode((first[1] + second[1]) * 0.5f, 1023.0f);
    cr[k] = roundCode((first[2] + second[2]) * 0.5f, 1023.0f);
  }
}

// The loop body is forced inline so that this baseline version and the tail of `pairCodesAvx2` are
// each built from the same source for their own instruction set.
void pairCodes(const float* r, const float* g, const float* b, std::size_t pairs, std::uint16_t* y, std::uint16_t* cb,
               std::uint16_t* cr) {
  pairCodesBody(r, g, b, pairs, y, cb, cr);
}

// The same where the processor has AVX2, eight pairs at a time: the same
// float operations in the same order (no fused multiply-adds), so the same
// codes. (Left to the compiler, the clamps stay branches.)
#define QEL_PACKER_AVX2 [[gnu::always_inline]] inline __attribute__((target("avx2")))

// Y', Cb and Cr of eight pixels.
struct Codes8 {
  __m256 c[3];
};

// Multiplies before dividing, as the scalar expression does from left to right. Folding 896 /
// divisor into one constant could change the last bit and so a rounded code.
QEL_PACKER_AVX2 __m256 chromaCode8(__m256 difference, float divisor) {
  return _mm256_add_ps(_mm256_set1_ps(512.0f),
                       _mm256_div_ps(_mm256_mul_ps(_mm256_set1_ps(896.0f), difference), _mm256_set1_ps(divisor)));
}

QEL_PACKER_AVX2 Codes8 rec709Codes8(__m256 r, __m256 g, __m256 b) {
  // Red and green are summed first and blue added last, matching the scalar grouping; float
  // addition gives other roundings when regrouped.
  const __m256 y =
      _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.2126f), r), _mm256_mul_ps(_mm256_set1_ps(0.7152f), g)),
                    _mm256_mul_ps(_mm256_set1_ps(0.0722f), b));
  return {{_mm256_add_ps(_mm256_set1_ps(64.0f), _mm256_mul_ps(_mm256_set1_ps(876.0f), y)),
           chromaCode8(_mm256_sub_ps(b, y), 1.8556f), chromaCode8(_mm256_sub_ps(r, y), 1.5748f)}};
}

// roundCode(v, 1023) of eight values, as 32-bit integers.
QEL_PACKER_AVX2 __m256i roundCodes8(__m256 v) {
  const __m256 rounded = _mm256_floor_ps(_mm256_add_ps(v, _mm256_set1_ps(0.5f)));
  // The values are whole and within 0 to 1023 by now, so the truncating conversion is exact.
  return _mm256_cvttps_epi32(_mm256_max_ps(_mm256_setzero_ps(), _mm256_min_ps(_mm256_set1_ps(1023.0f), rounded)));
}

// 64-bit units 0 2 1 3: undoes the lane-wise order of hadd and packus.
QEL_PACKER_AVX2 __m256i inOrder(__m256i v) { return _mm256_permute4x64_epi64(v, 0xD8); }

// Needs a processor with AVX2, which `transform422` checks before choosing it. The arrays must
// hold 2 × `pairs` floats per channel; loads and stores are unaligned, so plain vectors will do.
__attribute__((target("avx2"))) void pairCodesAvx2(const float* r, const float* g, const float* b, std::size_t pairs,
                                                   std::uint16_t* y, std::uint16_t* cb, std::uint16_t* cr) {
  std::size_t k = 0;
  // Each turn takes 16 pixels. A width of 1366 has 683 pairs: 85 turns cover 680 and the scalar
  // body does the last 3.
  for (; k + 8 <= pairs; k += 8) {
    const std::size_t x = 2 * k;
    const auto front = rec709Codes8(_mm256_loadu_ps(r + x), _mm256_loadu_ps(g + x), _mm256_loadu_ps(b + x));
    const auto back = rec709Codes8(_mm256_loadu_ps(r + x + 8), _mm256_loadu_ps(g + x + 8), _mm256_loadu_ps(b + x + 8));
    // The pack works within 128-bit halves and leaves front low, back low, front high, back high;
    // `inOrder` swaps the middle two. Its saturation changes nothing, as the codes are at most
    // 1023.
    const __m256i luma = inOrder(_mm256_packus_epi32(roundCodes8(front.c[0]), roundCodes8(back.c[0])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), luma);
    std::uint16_t* chroma[2] = {cb + k, cr + k};
    for (std::size_t c = 0; c < 2; ++c) {
      // Each pair's first code plus its second, pairs in order.
      const __m256 sums =
          _mm256_castsi256_ps(inOrder(_mm256_castps_si256(_mm256_hadd_ps(front.c[c + 1], back.c[c + 1]))));
      // Halves the sum of the two unrounded codes and then rounds, the same order as the scalar
      // loop.
      const __m256i codes = roundCodes8(_mm256_mul_ps(sums, _mm256_set1_ps(0.5f)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(chroma[c]),
                       _mm_packus_epi32(_mm256_castsi256_si128(codes), _mm256_extracti128_si256(codes, 1)));
    }
  }
  // Finishes the fewer than eight pairs left, with every pointer moved on by what is done: two
  // pixels for each pair.
  pairCodesBody(r + 2 * k, g + 2 * k, b + 2 * k, pairs - k, y + 2 * k, cb + k, cr + k);
}

#undef QEL_PACKER_AVX2

// The processor is asked once. Initialising a function-local static is thread-safe, so workers may
// make the first call together.
bool packerHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Uses the channel rows as scratch and leaves `out.y` at the true width. For width 5 there are 3
// pairs: the channels hold 6 values, the sixth copied from the fifth.
void transform422(const SourceRow& in, const Rec709OutputTransform& transform, PackedRow& out) {
  const std::size_t width = in.y.size(), pairs = (width + 1) / 2;
  for (auto* channel : {&out.r, &out.g, &out.b}) channel->resize(2 * pairs);
  // The transform gets spans cut to `width`, the length of the input rows; the padding value is
  // added afterwards.
  transform.encodedRGBRow(in.y, in.cb, in.cr, std::span(out.r).first(width), std::span(out.g).first(width),
                          std::span(out.b).first(width));
  if (width % 2 != 0) {
    for (auto* channel : {&out.r, &out.g, &out.b}) (*channel)[width] = (*channel)[width - 1];
  }
  // Room for both pixels of every pair, because the pair loops write two Y' codes each time, even
  // for an odd width.
  out.y.resize(2 * pairs);
  out.cb.resize(pairs);
  out.cr.resize(pairs);
  (packerHasAvx2() ? pairCodesAvx2 : pairCodes)(out.r.data(), out.g.data(), out.b.data(), pairs, out.y.data(),
                                                out.cb.data(), out.cr.data());
  // Drops the padding pixel's Y' again, since the writers read the picture width from `out.y`.
  out.y.resize(width);
}

// Maps level 0 to `kR210Black` and 1 to `kR210Black + kR210Range`. Levels outside that span keep
// their own codes until the clamp at 0 and 1023.
std::uint16_t r210Code(float v) { return roundCode(static_cast<float>(kR210Black + kR210Range * v), 1023.0f); }

// Each pixel keeps its own chroma, with no averaging over pairs. A null `transform` means a plain
// decode with the source's own matrix and range.
void rgbRow(const SourceRow& in, const PackParams& params, const Rec709OutputTransform* transform, PackedRow& out) {
  const SampleLevels levels = SampleLevels::of(params.fullRange != 0, params.tenBit != 0);
  const LumaWeights weights = lumaWeights(params.matrix);
  out.rgb.resize(in.y.size());
  for (std::size_t x = 0; x < in.y.size(); ++x) {
    const auto rgb = transform != nullptr ? transform->encodedRGB(in.y[x], in.cb[x], in.cr[x])
                                          : decodeYCbCr(in.y[x], in.cb[x], in.cr[x], levels, weights);
    out.rgb[x] = {r210Code(rgb[0]), r210Code(rgb[1]), r210Code(rgb[2])};
  }
}

// ---- Row formats ------------------------------------------------------------

void writeV210(const PackedRow& row, std::uint8_t* out) {
  const std::size_t width = row.y.size();
  // Rounds up to whole groups: 1280 pixels need 214 groups, the last holding only pixels 1278 and
  // 1279.
  const std::size_t groups = (width + platform::kV210GroupPixels - 1) / platform::kV210GroupPixels;
  // An odd width's last pair is completed with its one pixel repeated;
  // the rest of the last group is zero.
  auto y = [&](std::size_t i) -> std::uint16_t {
    if (i < width) return row.y[i];
    // For width 5, `y(5)` repeats pixel 4 to complete the pair, while further indexes give zero.
    return i == width && width % 2 != 0 ? row.y[width - 1] : 0;
  };
  // Pair k exists when its first pixel, 2k, is inside the row. This keeps the index within the
  // `(width + 1) / 2` chroma values.
  auto cb = [&](std::size_t k) -> std::uint16_t { return 2 * k < width ? row.cb[k] : 0; };
  auto cr = [&](std::size_t k) -> std::uint16_t { return 2 * k < width ? row.cr[k] : 0; };
  // Whole groups, six pixels inside the row, without the checks.
  const std::size_t whole = width / platform::kV210GroupPixels;
  auto word = [](std::uint32_t first, std::uint32_t second, std::uint32_t third) {
    return (first & 0x3FFu) | ((second & 0x3FFu) << 10) | ((third & 0x3FFu) << 20);
  };
  auto store = [](std::uint8_t* at, std::uint32_t value) {
    // Writes the low byte first by shifting, so the layout doesn't depend on the host's byte
    // order.
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  for (std::size_t g = 0; g < whole; ++g) {
    const std::uint16_t* ys = row.y.data() + 6 * g;
    const std::uint16_t* cbs = row.cb.data() + 3 * g;
    const std::uint16_t* crs = row.cr.data() + 3 * g;
    std::uint8_t* at = out + 16 * g;
    // A group's twelve samples fill four words in the order Cb Y Cr, Y Cb Y, Cr Y Cb, Y Cr Y. Each
    // word starts in its lowest ten bits.
    store(at, word(cbs[0], ys[0], crs[0]));
    store(at + 4, word(ys[1], cbs[1], ys[2]));
    store(at + 8, word(crs[1], ys[3], cbs[2]));
    store(at + 12, word(ys[4], crs[2], ys[5]));
  }
  // Runs at most once, for the partial group. The checked accessors stand in for the samples
  // beyond the row, so nothing is read past the vectors.
  for (std::size_t g = whole; g < groups; ++g) {
    const std::size_t p = 6 * g, c = 3 * g;
    const platform::V210Group group{
        .y = {y(p), y(p + 1), y(p + 2), y(p + 3), y(p + 4), y(p + 5)},
        .cb = {cb(c), cb(c + 1), cb(c + 2)},
        .cr = {cr(c), cr(c + 1), cr(c + 2)},
    };
    platform::packV210Group(group, std::span<std::uint8_t, platform::kV210GroupBytes>(out + 16 * g, 16));
  }
}

void writeUYVY(const PackedRow& row, std::uint8_t* out) {
  // Works on complete pairs only, which matches the `width / 2 * 4` bytes counted by
  // `packedRowBytes`.
  const std::size_t pairs = row.y.size() / 2;
  for (std::size_t k = 0; k < pairs; ++k) {
    out[4 * k] = narrow(row.cb[k]);
    out[4 * k + 1] = narrow(row.y[2 * k]);
    out[4 * k + 2] = narrow(row.cr[k]);
    out[4 * k + 3] = narrow(row.y[2 * k + 1]);
  }
}

void writeR210(const PackedRow& row, std::uint8_t* out) {
  for (std::size_t x = 0; x < row.rgb.size(); ++x) {
    platform::packR210(row.rgb[x], std::span<std::uint8_t, 4>(out + 4 * x, 4));
  }
}

// Must agree with what the writers produce, because `pack` zeroes the row from this offset on. For
// width 1280 it gives 3424 bytes in v210, 2560 in uyvy and 5120 in r210.
std::size_t packedRowBytes(PackFormat format, std::size_t width) {
  switch (format) {
    case PackFormat::v210: return (width + 5) / 6 * 16;
    case PackFormat::uyvy: return width / 2 * 4;
    case PackFormat::r210: return width * 4;
  }
  return 0;
}

// ---- Writing 4:4:4 bi-planar buffers ----------------------------------------

struct OutputLevels {
  // Levels in codes of the output's own depth, unlike the 10-bit scale used by `pack`. In 8-bit
  // video range, Y' runs from 16 to 16 + 219 = 235 and chroma from 16 to 240.
  float black, lumaRange, chromaRange, centre, maximum;
  static OutputLevels of(bool fullRange, bool tenBit) {
    if (tenBit) return fullRange ? OutputLevels{0, 1023, 1023, 512, 1023} : OutputLevels{64, 876, 896, 512, 1023};
    // Full-range chroma can reach 128 + 127.5 = 255.5, which rounds to 256; `maximum` holds it at
    // 255.
    return fullRange ? OutputLevels{0, 255, 255, 128, 255} : OutputLevels{16, 219, 224, 128, 255};
  }
};

struct YCbCr {
  std::uint16_t y, cb, cr;
};

// Green's weight is what red and blue leave of 1. The divisions bring Cb and Cr to ±0.5: pure
// BT.709 blue has y = 0.0722 and cb = 0.9278 / 1.8556 = 0.5, which is 240 in 8-bit video range.
YCbCr encodeYCbCr(const std::array<float, 3>& rgb, const LumaWeights& weights, const OutputLevels& levels) {
  const auto kr = static_cast<float>(weights.kr), kb = static_cast<float>(weights.kb);
  const float y = kr * rgb[0] + (1.0f - kr - kb) * rgb[1] + kb * rgb[2];
  const float cb = (rgb[2] - y) / (2.0f * (1.0f - kb));
  const float cr = (rgb[0] - y) / (2.0f * (1.0f - kr));
  return {roundCode(levels.black + levels.lumaRange * y, levels.maximum),
          roundCode(levels.centre + levels.chromaRange * cb, levels.maximum),
          roundCode(levels.centre + levels.chromaRange * cr, levels.maximum)};
}

// Writes one chroma pair per pixel, so `output` must be 4:4:4. Nothing is rescaled: the codes must
// have been made for the buffer's depth, since an 8-bit store keeps only the low byte and 940
// would become 172.
void store444(PixelBuffer& output, int x, int y, YCbCr value) {
  std::uint8_t* luma = output.row(0, y).data();
  std::uint8_t* chroma = output.row(1, y).data();
  if (output.formatInfo().bitDepth == 10) {
    platform::storeHigh10(luma + 2 * x, value.y);
    platform::storeHigh10(chroma + 4 * x, value.cb);
    platform::storeHigh10(chroma + 4 * x + 2, value.cr);
  } else {
    luma[x] = static_cast<std::uint8_t>(value.y);
    chroma[2 * x] = static_cast<std::uint8_t>(value.cb);
    chroma[2 * x + 1] = static_cast<std::uint8_t>(value.cr);
  }
}

std::int32_t outputMatrix(bool useHDR) { return useHDR ? cc::kMatrixBT2020 : cc::kMatrixBT709; }

// ---- Patterns ---------------------------------------------------------------

using RGB = std::array<float, 3>;

// White, yellow, cyan, green, magenta, red, blue, black.
constexpr std::array<RGB, 8> kBars{
    {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}}};

RGB scaled(RGB rgb, float level) { return {rgb[0] * level, rgb[1] * level, rgb[2] * level}; }
RGB grey(float level) { return {level, level, level}; }

// Depends on the column alone. Numbers without a case, such as 5, give black; `generatePattern`
// handles 9 itself.
RGB generalPattern(std::uint32_t pattern, int x, int width) {
  switch (pattern) {
    case 0:
    case 1: {
      // At width 1920 each bar is 240 pixels wide, and the last column gives 15352 / 1920 = 7.
      const auto bar = static_cast<std::size_t>(std::min(x * 8 / width, 7));
      return scaled(kBars[bar], pattern == 0 ? 1.0f : 0.75f);
    }
    // Dividing by `width - 1` makes the last column exactly white; a width of 1 is caught to avoid
    // dividing by zero.
    case 2: return grey(width > 1 ? static_cast<float>(x) / static_cast<float>(width - 1) : 0.0f);
    case 3: return grey(1.0f);
    case 4: return grey(0.5f);
    case 6: return {1, 0, 0};
    case 7: return {0, 1, 0};
    case 8: return {0, 0, 1};
    default: return grey(0.0f);
  }
}

// SMPTE RP 219 bars, laid out on a 1920-wide reference and scaled to the
// width: 7/12 of the height 75 % bars between 40 % grey sides, 1/12 the
// 100 % cyan / 75 % white / 100 % blue row, 1/12 the 100 % yellow / ramp /
// 100 % red row, the bottom quarter 15 % grey sides around black, white and
// the −2 %, 0, +2 %, 0, +4 % black set.
RGB rp219Pattern(int x, int y, int width, int height) {
  // Samples at pixel centres in reference units. At 1080 lines, row 629 gives 6.99 and is still in
  // the top band, while row 630 gives 7.01 and starts the next.
  const double at = (static_cast<double>(x) + 0.5) * 1920.0 / width;
  const double down = (static_cast<double>(y) + 0.5) * 12.0 / height;
  constexpr double side = 240.0, bar = 1440.0 / 7.0;
  const bool left = at < side, right = at >= 1920.0 - side;
  if (down < 7.0) {
    if (left || right) return grey(0.4f);
    // The seven bars between the sides are the first seven of `kBars`. The limit of 6 keeps black,
    // the eighth, out even if rounding pushes the quotient up.
    return scaled(kBars[static_cast<std::size_t>(std::min((at - side) / bar, 6.0))], 0.75f);
  }
  if (down < 8.0) {
    if (left) return {0, 1, 1};
    if (right) return {0, 0, 1};
    return grey(0.75f);
  }
  if (down < 9.0) {
    if (left) return {1, 1, 0};
    if (right) return {1, 0, 0};
    return grey(static_cast<float>((at - side) / (1920.0 - 2 * side)));
  }
  if (left || right) return grey(0.15f);
  const double in = at - side;
  // Widths in bars, left to right; they add up to the seven bars.
  constexpr std::array<std::pair<double, float>, 9> bands{{{1.5, 0.0f},
                                                           {2.0, 1.0f},
                                                           {5.0 / 6.0, 0.0f},
                                                           {1.0 / 3.0, -0.02f},
                                                           {1.0 / 3.0, 0.0f},
                                                           {1.0 / 3.0, 0.02f},
                                                           {1.0 / 3.0, 0.0f},
                                                           {1.0 / 3.0, 0.04f},
                                                           {1.0, 0.0f}}};
  double end = 0.0;
  // `end` is the running right edge in reference units: black ends at 308.6 and white at 720. The
  // −0.02 level lies below black and encodes as 64 − 17.52, rounded to 46, in 10-bit video range;
  // in full range it clamps to 0.
  for (const auto& [bars, level] : bands) {
    end += bars * bar;
    if (in < end) return grey(level);
  }
  // Reached only if rounding in the sum leaves `end` just short of the right edge; the last band
  // is black as well.
  return grey(0.0f);
}

// ---- R12B -------------------------------------------------------------------

// Twelve bits starting at a 4-bit boundary of a row of 36-bit R G B pixels.
std::uint16_t read12(const std::uint8_t* row, std::size_t bit) {
  // Bytes AB CD EF hold 0xABC at bit 0 and 0xDEF at bit 12. A sample starts either on a byte or on
  // its low half, and always touches the following byte.
  const std::size_t byte = bit / 8;
  if (bit % 8 == 0) return static_cast<std::uint16_t>((row[byte] << 4) | (row[byte + 1] >> 4));
  return static_cast<std::uint16_t>(((row[byte] & 0x0F) << 8) | row[byte + 1]);
}

}  // namespace

CpuConverterBackend::CpuConverterBackend(int threadCount) : workers_(threadCount) {}

std::string CpuConverterBackend::deviceDescription() const {
  return fmt::format("CPU ({} threads)", workers_.threadCount());
}

// The lock covers both the comparison and the build, so simultaneous callers with matching
// parameters share one transform. Callers hold their own reference, so replacing the cached one
// doesn't end a transform still in use.
std::shared_ptr<const Rec709OutputTransform> CpuConverterBackend::transformFor(const PackParams& params) {
  std::lock_guard lock(transformMutex_);
  if (!transform_ || !transform_->matches(params)) transform_ = std::make_shared<Rec709OutputTransform>(params);
  return transform_;
}

// Fails before writing anything if a row or the whole picture doesn't fit. The space is worked out
// from `params` but row lengths come from `source`, so both must describe the same size.
bool CpuConverterBackend::pack(PackFormat format, const PixelBuffer& source, const PackParams& params,
                               std::span<std::uint8_t> destination, std::size_t rowBytes) {
  const std::size_t used = packedRowBytes(format, params.width);
  if (used > rowBytes || rowBytes * params.height > destination.size()) return false;
  std::shared_ptr<const Rec709OutputTransform> transform;
  // Stays null for an identity transform, so 4:2:2 output then passes the samples through without
  // a trip via R'G'B'.
  if (params.transformToRec709 != 0 && !Rec709OutputTransform::isIdentity(params)) transform = transformFor(params);
  const SourceReader reader(source);
  workers_.run(static_cast<int>(params.height), [&](int first, int end) {
    // Declared per range, not per row, so the vectors are reused and no two workers share them.
    SourceRow in;
    PackedRow out;
    for (int y = first; y < end; ++y) {
      std::uint8_t* row = destination.data() + rowBytes * static_cast<std::size_t>(y);
      reader.read(y, in);
      if (format == PackFormat::r210) {
        rgbRow(in, params, transform.get(), out);
        writeR210(out, row);
      } else {
        if (transform) {
          transform422(in, *transform, out);
        } else {
          repack422(in, reader.isFull444(), out);
        }
        if (format == PackFormat::v210) {
          writeV210(out, row);
        } else {
          writeUYVY(out, row);
        }
      }
      // Clears the padding after the pixels, so no earlier contents of the destination remain in
      // the row.
      std::memset(row + used, 0, rowBytes - used);
    }
  });
  return true;
}

bool CpuConverterBackend::generatePattern(const TestPatternParams& params, PixelBuffer& output) {
  const int width = output.width(), height = output.height();
  const bool rp219 = params.pattern == 9;
  // `params.tenBit` picks the scale of the codes while `store444` goes by the buffer's format, so
  // the two must agree.
  const OutputLevels levels = OutputLevels::of(params.fullRange != 0, params.tenBit != 0);
  const LumaWeights weights = lumaWeights(params.bt2020 != 0 ? cc::kMatrixBT2020 : cc::kMatrixBT709);
  workers_.run(height, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      for (int x = 0; x < width; ++x) {
        const RGB rgb = rp219 ? rp219Pattern(x, y, width, height) : generalPattern(params.pattern, x, width);
        store444(output, x, y, encodeYCbCr(rgb, weights, levels));
      }
    }
  });
  return true;
}

// Always encodes 10-bit codes, so `output` must be a 10-bit 4:4:4 buffer at least as large as the
// source.
bool CpuConverterBackend::rgb10ToYUV444(const PixelBuffer& source, PixelBuffer& output, bool useHDR, bool fullRange) {
  const OutputLevels levels = OutputLevels::of(fullRange, true);
  const LumaWeights weights = lumaWeights(outputMatrix(useHDR));
  const int width = source.width();
  workers_.run(source.height(), [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      const std::uint8_t* row = source.row(0, y).data();
      for (int x = 0; x < width; ++x) {
        const platform::Rgb10 pixel = platform::unpackR210(std::span<const std::uint8_t, 4>(row + 4 * x, 4));
        // The inverse of `r210Code`, without a clamp: levels above 1 carry on, and only the final
        // codes are limited.
        auto level = [](std::uint16_t code) { return static_cast<float>((code - kR210Black) / kR210Range); };
        store444(output, x, y, encodeYCbCr({level(pixel.red), level(pixel.green), level(pixel.blue)}, weights, levels));
      }
    }
  });
  return true;
}

bool CpuConverterBackend::rgb8ToYUV444(const PixelBuffer& source, PixelBuffer& output, bool useHDR, bool fullRange) {
  const OutputLevels levels = OutputLevels::of(fullRange, false);
  const LumaWeights weights = lumaWeights(outputMatrix(useHDR));
  const int width = source.width();
  workers_.run(source.height(), [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      const std::uint8_t* row = source.row(0, y).data();
      for (int x = 0; x < width; ++x) {
        const std::uint8_t* bgra = row + 4 * x;
        // The bytes are in B, G, R, A order and the alpha is ignored. Input is taken as full
        // range, so 255 is level 1 and white becomes Y' 235 in video range.
        const RGB rgb{bgra[2] / 255.0f, bgra[1] / 255.0f, bgra[0] / 255.0f};
        store444(output, x, y, encodeYCbCr(rgb, weights, levels));
      }
    }
  });
  return true;
}

// Rows start `params.rowBytes` apart and nothing here checks the span, so the caller must supply
// `height` rows that each hold 4.5 bytes per pixel, 8640 for width 1920. The output must be
// 10-bit.
bool CpuConverterBackend::r12bToYUV444(std::span<const std::uint8_t> source, const R12BParams& params,
                                       PixelBuffer& output, bool useHDR, bool fullRange) {
  const OutputLevels levels = OutputLevels::of(fullRange, true);
  const LumaWeights weights = lumaWeights(outputMatrix(useHDR));
  const auto width = static_cast<int>(params.width);
  workers_.run(static_cast<int>(params.height), [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      const std::uint8_t* row = source.data() + std::size_t{params.rowBytes} * static_cast<std::size_t>(y);
      for (int x = 0; x < width; ++x) {
        // A pixel takes 36 bits, so odd pixels start in the middle of a byte: pixel 1 is at bit
        // 36, the low half of byte 4.
        const std::size_t bit = 36 * static_cast<std::size_t>(x);
        const RGB rgb{read12(row, bit) / 4095.0f, read12(row, bit + 12) / 4095.0f, read12(row, bit + 24) / 4095.0f};
        store444(output, x, y, encodeYCbCr(rgb, weights, levels));
      }
    }
  });
  return true;
}

}  // namespace qel::capture
