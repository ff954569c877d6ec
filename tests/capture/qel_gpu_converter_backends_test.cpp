// The output converter's GL compute back end against its CPU back end (the
// reference), on whatever renderer the machine has (Mesa's software one in
// CI): every pack, pattern and RGB conversion, the colour transform's
// probe, an incomplete shader folder, a failed dispatch and packs from
// several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "capture/decklink/cpu_converter_backend.hpp"
#include "capture/decklink/gl_converter_backend.hpp"
#include "capture/decklink/qel_gpu_converter.hpp"
#include "color/core_video_color_metadata.hpp"
#include "colour_transform_probe.hpp"
#include "platform/gpu/shader_library.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "support/gpu_test_context.hpp"
#include "support/log_capture.hpp"
#include "support/temporary_folder.hpp"

namespace qel::capture {
namespace {

namespace p = platform;
namespace gpu = platform::gpu;
using Bytes = std::vector<std::uint8_t>;
using SharedBuffer = std::shared_ptr<p::PixelBuffer>;

// ---- The two converters ----------------------------------------------------

class ConverterBackends {
 public:
  // Built on the first call and kept to the end of the process, so every test shares one pair of
  // converters. Counters such as the pack sequence therefore carry over between tests, which have
  // to compare against a value read beforehand.
  static ConverterBackends& get() {
    static ConverterBackends instance;
    return instance;
  }
  // Returns a reference because the constructor makes the CPU converter before it tries GL. The
  // two GL accessors return null when that attempt failed.
  QELGpuConverter& cpu() { return *cpu_; }
  QELGpuConverter* gl() { return gl_.get(); }
  GlConverterBackend* glBackend() { return glBackend_; }
  const std::string& failure() const { return failure_; }
  bool missingDevice() const { return missingDevice_; }

 private:
  // GL trouble is recorded rather than reported here. A constructor run from whichever test comes
  // first could only blame that one test, whereas REQUIRE_GL_CONVERTER reads the stored reason in
  // each.
  ConverterBackends() : cpu_(QELGpuConverter::create(std::make_unique<CpuConverterBackend>(2))) {
    auto made = GlConverterBackend::create({});
    if (!made) {
      failure_ = made.error().message();
      // A missing device counts as an excuse to skip only when the environment does not insist on
      // a GPU. Any other creation error leaves this false, so the tests fail.
      missingDevice_ = gpu::testing::isMissingDevice(made.error()) && !gpu::testing::gpuRequired();
      return;
    }
    // Taken before the move on the next line, which empties the unique_ptr. The object itself
    // stays where it is on the heap, so the pointer remains usable while gl_ lives.
    glBackend_ = made->get();
    gl_ = QELGpuConverter::create(std::move(*made));
  }

  std::unique_ptr<QELGpuConverter> cpu_;
  std::unique_ptr<QELGpuConverter> gl_;
  // Not owned: it reaches the back end inside gl_ for test hooks such as failDispatchesForTesting.
  GlConverterBackend* glBackend_ = nullptr;
  std::string failure_;
  bool missingDevice_ = false;
};

// Skips (no device, CI not asking for one) or fails without the GL back end.
#define REQUIRE_GL_CONVERTER()                                                              \
  do {                                                                                      \
    if (ConverterBackends::get().gl() == nullptr) {                                         \
      if (ConverterBackends::get().missingDevice())                                         \
        GTEST_SKIP() << "no EGL device for OpenGL: " << ConverterBackends::get().failure(); \
      FAIL() << "no GL converter: " << ConverterBackends::get().failure();                  \
    }                                                                                       \
  } while (false)

// ---- Sources ----------------------------------------------------------------

struct Size {
  int width, height;
};
// 96 is a whole number of 48-pixel v210 blocks, while 64 ends part way through both a block and a
// six-pixel group. 1921x3 is odd in both directions, which exercises the last column and row of
// subsampled chroma.
constexpr std::array<Size, 3> kSizes{{{64, 36}, {96, 54}, {1921, 3}}};
// converterCases finds full-range formats by an 'f' in the second or fourth character, as in
// "xf20" or "420f", so a new entry must keep to that layout.
constexpr std::array kPackSources{"420v", "420f", "422v", "422f", "444v", "444f",
                                  "x420", "x422", "x444", "xf20", "xf22", "xf44"};

// A four-character code from a text known only at run time.
p::FourCharCode codeOf(std::string_view text) {
  // The first character ends up in the highest byte: "x420" gives 0x78343230. The cast to an
  // unsigned byte keeps a character above 127 from spreading its sign over the bytes already
  // placed.
  p::FourCharCode code = 0;
  for (char c : text.substr(0, 4)) code = (code << 8) | static_cast<std::uint8_t>(c);
  return code;
}

// The peak is scaled by 10000 before it is stored as an integer, so 4000 nits becomes 40,000,000,
// well within 32 bits.
Bytes masteringPeakPayload(double peakNits) {
  const color::MasteringDisplayInfo info{color::DisplayPrimaries::rec2020, color::WhitePoint::d65,
                                         static_cast<std::uint32_t>(peakNits * 10000), 50};
  return info.encodedData();
}

// Colour descriptions a source may carry; the transform differs for each.
enum class ColourTag { none, pq4000, hlg, bt601Srgb, st428P3 };
// The order matters: converterCases picks a tag by position, so moving or adding one changes which
// source and size it is paired with, and with that the case names.
constexpr std::array kTags{ColourTag::none, ColourTag::pq4000, ColourTag::hlg, ColourTag::bt601Srgb,
                           ColourTag::st428P3};

// The text becomes part of the case name, and run seeds its random picture from that name.
// Rewording a tag therefore also changes the pixels its cases use.
const char* tagName(ColourTag tag) {
  switch (tag) {
    case ColourTag::none: return "untagged";
    case ColourTag::pq4000: return "PQ 4000";
    case ColourTag::hlg: return "HLG";
    case ColourTag::bt601Srgb: return "601 sRGB";
    case ColourTag::st428P3: return "ST 428 P3";
  }
  return "";
}

// Only adds attachments and never clears any, so the buffer should be a fresh one. Tags leave some
// keys unset on purpose of the table's variety: PQ and HLG carry no primaries, ST 428 no matrix.
void applyTag(p::PixelBuffer& buffer, ColourTag tag) {
  auto& a = buffer.attachments();
  auto set = [&](std::string_view key, std::string_view value) { a.set(key, std::string(value)); };
  switch (tag) {
    case ColourTag::none: break;
    case ColourTag::pq4000:
      set(p::kCVImageBufferTransferFunctionKey, p::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ);
      set(p::kCVImageBufferYCbCrMatrixKey, p::kCVImageBufferYCbCrMatrix_ITU_R_2020);
      // The payload is bytes and not text, so it bypasses the string helper above.
      a.set(p::kCVImageBufferMasteringDisplayColorVolumeKey, masteringPeakPayload(4000));
      break;
    case ColourTag::hlg:
      set(p::kCVImageBufferTransferFunctionKey, p::kCVImageBufferTransferFunction_ITU_R_2100_HLG);
      set(p::kCVImageBufferYCbCrMatrixKey, p::kCVImageBufferYCbCrMatrix_ITU_R_2020);
      break;
    case ColourTag::bt601Srgb:
      set(p::kCVImageBufferYCbCrMatrixKey, p::kCVImageBufferYCbCrMatrix_ITU_R_601_4);
      set(p::kCVImageBufferTransferFunctionKey, p::kCVImageBufferTransferFunction_sRGB);
      set(p::kCVImageBufferColorPrimariesKey, p::kCVImageBufferColorPrimaries_SMPTE_C);
      break;
    case ColourTag::st428P3:
      set(p::kCVImageBufferTransferFunctionKey, p::kCVImageBufferTransferFunction_SMPTE_ST_428_1);
      set(p::kCVImageBufferColorPrimariesKey, p::kCVImageBufferColorPrimaries_P3_D65);
      break;
  }
}

// Random samples over the whole code range, rows padded to 256 bytes.
SharedBuffer randomBuffer(p::FourCharCode format, int width, int height, std::uint32_t seed) {
  auto created = p::PixelBuffer::create(format, width, height, 256);
  EXPECT_TRUE(created);
  SharedBuffer buffer = std::move(*created);
  // The standard fixes the sequence of mt19937 for a given seed, so calling this twice with the
  // same arguments gives the same picture. The comparison of two converters depends on that.
  std::mt19937 random(seed);
  const p::PixelFormatInfo& info = buffer->formatInfo();
  for (std::size_t plane = 0; plane < buffer->planeCount(); ++plane) {
    for (int y = 0; y < buffer->planeHeight(plane); ++y) {
      const auto row = buffer->row(plane, y);
      // These samples are 16-bit words holding ten significant bits, so they are written as codes.
      // Raw random bytes would also fill the unused bits. Packed 10-bit RGB takes the byte path,
      // with three components sharing a word.
      if (info.bitDepth == 10 && !info.isRGB) {
        for (std::size_t i = 0; i + 1 < row.size(); i += 2) {
          // 1024 divides the generator's 32-bit range evenly, so each code from 0 to 1023 is
          // equally likely, those outside video range included.
          p::storeHigh10(row.data() + i, static_cast<std::uint16_t>(random() % 1024));
        }
      } else {
        for (auto& byte : row) byte = static_cast<std::uint8_t>(random());
      }
    }
  }
  return buffer;
}

// ---- Outputs and their samples ----------------------------------------------

struct Output {
  // For packs this is the whole destination, row padding included; for planes it holds the visible
  // samples only.
  Bytes bytes;
  // Bytes cannot show a small error in packed data. Going from code 255 to 256 turns the low byte
  // from 0xFF into 0x00 and changes the next one, though the codes are one apart.
  std::vector<int> samples;  // the codes the bytes hold, for the tolerance
};

// Splits each 32-bit word into three 10-bit fields, lowest bits first, and ignores the top two
// bits and a tail shorter than four bytes. The little-endian bytes 01 08 30 00 form 0x00300801,
// which gives 1, 2 and 3.
std::vector<int> wordFields(const Bytes& bytes, bool bigEndian) {
  std::vector<int> fields;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t word = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Big-endian words, as in 'r210', put the first byte at bit 24; little-endian ones, as in
      // v210, put it at bit 0.
      const std::size_t shift = bigEndian ? 8 * (3 - k) : 8 * k;
      word |= static_cast<std::uint32_t>(bytes[i + k]) << shift;
    }
    for (int f = 0; f < 3; ++f) fields.push_back(static_cast<int>((word >> (10 * f)) & 0x3FF));
  }
  return fields;
}

// Flattens a two-plane picture so that two results can be compared even if their strides differ.
Output planesOf(const p::PixelBuffer& buffer) {
  Output out;
  const bool tenBit = buffer.formatInfo().bitDepth == 10;
  for (std::size_t plane = 0; plane < 2; ++plane) {
    // Bytes of real picture in a row: one component per position in the first plane, two
    // interleaved in the second, and two bytes per sample at 10 bits. A 64-wide 10-bit chroma row
    // comes to 64 * 2 * 2 = 256.
    const std::size_t used =
        static_cast<std::size_t>(buffer.planeWidth(plane)) * (plane == 0 ? 1 : 2) * (tenBit ? 2 : 1);
    for (int y = 0; y < buffer.planeHeight(plane); ++y) {
      // Cuts off the row padding, whose contents are not part of the picture and could make equal
      // pictures compare as different.
      const auto row = buffer.row(plane, y).first(used);
      out.bytes.insert(out.bytes.end(), row.begin(), row.end());
      for (std::size_t i = 0; i < used; i += tenBit ? 2 : 1) {
        out.samples.push_back(tenBit ? p::loadHigh10(row.data() + i) : row[i]);
      }
    }
  }
  return out;
}

// ---- The table ----------------------------------------------------------------

enum class CaseKind { pack, pattern, rgb10, rgb8, r12b };

// The cases are built with designated initialisers, which C++ accepts only in declaration order.
// Moving a field here breaks the build of converterCases, and a field left out there takes the
// default given here.
struct ConverterCase {
  std::string name;
  CaseKind kind = CaseKind::pack;
  // Packs: the source, its tag, the row format and the transform.
  const char* source = "x420";
  Size size{64, 36};
  ColourTag tag = ColourTag::none;
  PackFormat format = PackFormat::v210;
  bool transform = false;
  // Patterns and conversions.
  int pattern = 0;
  bool tenBit = true;
  bool fullRange = false;
  // Patterns receive this value as it is; the RGB conversions only ask whether it is non-zero.
  std::int32_t hdrTransfer = 0;
  bool exact = true;  // byte for byte; otherwise within one code

  // GoogleTest finds this by argument-dependent lookup. Without it a failure would show the struct
  // as a dump of raw bytes.
  friend void PrintTo(const ConverterCase& c, std::ostream* out) { *out << c.name; }
};

std::size_t rowBytesFor(PackFormat format, int width) {
  const auto w = static_cast<std::size_t>(width);
  switch (format) {
    // Rows are made of 48-pixel blocks of 128 bytes, rounded up: 64 pixels take two blocks, 256
    // bytes, and 1921 pixels take 41, 5248 bytes.
    case PackFormat::v210: return (w + 47) / 48 * 128;
    // At an even width the stride is two bytes off a word boundary: 64 pixels give 134 bytes. At
    // 1921 it is 3848, which divides by four.
    case PackFormat::uyvy: return 2 * w + 6;  // not whole words: rows start mid-word
    // Four bytes a pixel, rounded up to a multiple of 256: 96 pixels need 384 bytes and get 512.
    case PackFormat::r210: return (4 * w + 255) / 256 * 256;
  }
  return 0;
}

// Runs one case on one converter and returns its output in a form both can be compared in. A call
// that fails gives nullopt, which the test turns into a failure.
std::optional<Output> run(QELGpuConverter& conv, const ConverterCase& c) {
  // Derived from the name alone, so the CPU and GL runs of a case see the same input while
  // different cases see different ones. std::hash need not agree between standard libraries, so
  // the pixels may differ from one build to another.
  const auto seed = static_cast<std::uint32_t>(std::hash<std::string>{}(c.name));
  switch (c.kind) {
    case CaseKind::pack: {
      const auto source = randomBuffer(codeOf(c.source), c.size.width, c.size.height, seed);
      applyTag(*source, c.tag);
      const std::size_t rowBytes = rowBytesFor(c.format, c.size.width);
      Output out;
      // Both converters start from the same filler. Padding that neither writes then compares
      // equal, and a stray write by just one of them shows up in the exact cases.
      out.bytes.assign(rowBytes * static_cast<std::size_t>(c.size.height), 0xEE);
      if (!conv.packBiplanar(*source, out.bytes, rowBytes, c.format, c.transform)) return std::nullopt;
      // UYVY samples are single bytes, so the bytes serve as they are. The other two formats are
      // unpacked from words, big-endian for 'r210' only.
      out.samples = c.format == PackFormat::uyvy ? std::vector<int>(out.bytes.begin(), out.bytes.end())
                                                 : wordFields(out.bytes, c.format == PackFormat::r210);
      return out;
    }
    case CaseKind::pattern: {
      const auto made =
          conv.generateTestPattern(c.pattern, c.size.width, c.size.height, c.tenBit, c.fullRange, c.hdrTransfer);
      if (!made) return std::nullopt;
      return planesOf(*made);
    }
    case CaseKind::rgb10:
    case CaseKind::rgb8: {
      const bool ten = c.kind == CaseKind::rgb10;
      const auto source = randomBuffer(codeOf(ten ? "r210" : "BGRA"), c.size.width, c.size.height, seed);
      const auto made = ten ? conv.convertRGB10ToYUV444(*source, c.hdrTransfer != 0, c.fullRange)
                            : conv.convertRGB8ToYUV444(*source, c.hdrTransfer != 0, c.fullRange);
      if (!made) return std::nullopt;
      return planesOf(*made);
    }
    case CaseKind::r12b: {
      // A pixel is 36 bits, or 4.5 bytes, so an odd width rounds up: 1921 pixels need 8645 bytes.
      // The five extra bytes make the stride 8650, and 293 at width 64, so for none of the sizes
      // is it a multiple of four.
      const std::size_t rowBytes = (9 * static_cast<std::size_t>(c.size.width) + 1) / 2 + 5;
      Bytes rows(rowBytes * static_cast<std::size_t>(c.size.height));
      std::mt19937 random(seed);
      for (auto& byte : rows) byte = static_cast<std::uint8_t>(random());
      const auto made =
          conv.convertR12BToYUV444(rows, rowBytes, c.size.width, c.size.height, c.hdrTransfer != 0, c.fullRange);
      if (!made) return std::nullopt;
      return planesOf(*made);
    }
  }
  return std::nullopt;
}

// Builds 225 cases: 144 packs to v210 and 2vuy, 12 to r210, 33 patterns and 36 RGB conversions.
// Names must stay distinct even after punctuation is replaced, as GoogleTest rejects duplicates.
std::vector<ConverterCase> converterCases() {
  std::vector<ConverterCase> cases;
  const std::array<std::pair<PackFormat, const char*>, 2> rowFormats{
      {{PackFormat::v210, "v210"}, {PackFormat::uyvy, "2vuy"}}};
  for (std::size_t f = 0; f < kPackSources.size(); ++f) {
    for (std::size_t s = 0; s < kSizes.size(); ++s) {
      const char* format = kPackSources[f];
      const Size size = kSizes[s];
      // Rotates the tags instead of multiplying the table by five. Each source meets three
      // neighbouring tags, one per size: "420v" gets untagged, PQ and HLG, and "x420", six places
      // on, gets PQ, HLG and 601.
      const ColourTag tag = kTags[(f + s) % kTags.size()];
      const bool fullRange = format[1] == 'f' || format[3] == 'f';
      const std::string base = std::string(format) + " " + std::to_string(size.width) + "x" +
                               std::to_string(size.height) + " " + tagName(tag);
      for (const auto& [rowFormat, rowName] : rowFormats) {
        for (bool transform : {false, true}) {
          // Video-range BT.709 is repacked as it is, transform or not.
          const bool exact = !transform || (tag == ColourTag::none && !fullRange);
          // For example, "420v" at 64x36 is untagged video range, so both its variants must match
          // exactly. "420f" at that size is full range and tagged PQ, so its transformed variant
          // may be one code out.
          cases.push_back({.name = base + " to " + rowName + (transform ? " transformed" : ""),
                           .source = format,
                           .size = size,
                           .tag = tag,
                           .format = rowFormat,
                           .transform = transform,
                           .exact = exact});
        }
      }
      // 'r210' takes 4:4:4 10-bit SDR only; its R'G'B' is arithmetic either way.
      if (std::string_view(format) == "x444" || std::string_view(format) == "xf44") {
        // HDR tags are swapped for the 601 one. The rotation gives "xf44" PQ, HLG and 601, so it
        // ends up with 601 at all three sizes, while "x444" keeps its own three tags.
        const ColourTag sdr = tag == ColourTag::pq4000 || tag == ColourTag::hlg ? ColourTag::bt601Srgb : tag;
        for (bool transform : {false, true}) {
          cases.push_back({.name = std::string(format) + " " + std::to_string(size.width) + "x" +
                                   std::to_string(size.height) + " " + tagName(sdr) + " to r210" +
                                   (transform ? " transformed" : ""),
                           .source = format,
                           .size = size,
                           .tag = sdr,
                           .format = PackFormat::r210,
                           .transform = transform,
                           .exact = false});
        }
      }
    }
  }
  for (int pattern = 0; pattern <= 10; ++pattern) {
    for (int variant = 0; variant < 3; ++variant) {
      // The three variants shift the size by one each, so every pattern is drawn once at every
      // size. Pattern 1 starts at 96x54, then takes 1921x3 and 64x36.
      const Size size = kSizes[static_cast<std::size_t>((pattern + variant) % 3)];
      // Three of the four combinations are used: 10-bit video, 8-bit video and 10-bit full range.
      // The exact flag keeps its default, so patterns must match byte for byte.
      const bool tenBit = variant != 1, fullRange = variant == 2;
      const std::int32_t hdr = variant == 0 ? 0 : (variant == 1 ? 2 : 3);
      cases.push_back({.name = "pattern " + std::to_string(pattern) + " " + std::to_string(size.width) + "x" +
                               std::to_string(size.height) + (tenBit ? " 10-bit" : " 8-bit") +
                               (fullRange ? " full" : " video") + " transfer " + std::to_string(hdr),
                       .kind = CaseKind::pattern,
                       .size = size,
                       .pattern = pattern,
                       .tenBit = tenBit,
                       .fullRange = fullRange,
                       .hdrTransfer = hdr});
    }
  }
  const std::array<std::pair<CaseKind, const char*>, 3> conversions{
      {{CaseKind::rgb10, "r210"}, {CaseKind::rgb8, "BGRA"}, {CaseKind::r12b, "R12B"}}};
  for (const auto& [kind, name] : conversions) {
    for (const Size& size : kSizes) {
      // Counts through two independent switches: bit 0 selects BT.2020 and bit 1 full range, so 3
      // means both.
      for (int flags = 0; flags < 4; ++flags) {
        const bool hdr = (flags & 1) != 0, full = (flags & 2) != 0;
        cases.push_back({.name = std::string(name) + " to 4:4:4 " + std::to_string(size.width) + "x" +
                                 std::to_string(size.height) + (hdr ? " BT.2020" : " BT.709") +
                                 (full ? " full" : " video"),
                         .kind = kind,
                         .size = size,
                         .fullRange = full,
                         .hdrTransfer = hdr ? 2 : 0,
                         .exact = false});
      }
    }
  }
  return cases;
}

class ConverterBackendCase : public ::testing::TestWithParam<ConverterCase> {
 protected:
  // The macro leaves through a return, so it has to stand directly in a void function. After a
  // skip or a fatal failure in SetUp, GoogleTest does not run the test body.
  void SetUp() override { REQUIRE_GL_CONVERTER(); }
};

TEST_P(ConverterBackendCase, GlMatchesTheCpuReference) {
  const ConverterCase& c = GetParam();
  const auto reference = run(ConverterBackends::get().cpu(), c);
  ASSERT_TRUE(reference);
  const auto gl = run(*ConverterBackends::get().gl(), c);
  ASSERT_TRUE(gl);
  if (c.exact) {
    // Ends the test here for exact cases, since equal bytes already imply equal samples.
    ASSERT_EQ(gl->bytes, reference->bytes);
    return;
  }
  // A fatal check, because the loop below indexes both vectors by the length of the first.
  ASSERT_EQ(gl->samples.size(), reference->samples.size());
  std::size_t differing = 0;
  int worst = 0;
  for (std::size_t i = 0; i < gl->samples.size(); ++i) {
    const int difference = std::abs(gl->samples[i] - reference->samples[i]);
    if (difference != 0) ++differing;
    worst = std::max(worst, difference);
  }
  // Printed for passing cases too, so a growing share of one-code differences is visible before
  // any of them exceeds the limit.
  std::printf("%s: %zu of %zu samples differ (at most by %d)\n", c.name.c_str(), differing, gl->samples.size(), worst);
  EXPECT_LE(worst, 1);
}

// GoogleTest allows only letters, digits and underscores in these names: "420v 64x36 untagged to
// v210" becomes "420v_64x36_untagged_to_v210". The cast is needed because isalnum is undefined for
// negative values.
INSTANTIATE_TEST_SUITE_P(All, ConverterBackendCase, ::testing::ValuesIn(converterCases()),
                         [](const ::testing::TestParamInfo<ConverterCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// ---- The rest, on the GL back end -----------------------------------------

class GlConverter : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_GL_CONVERTER(); }
  // Dereferences a pointer that may be null, so it relies on SetUp having stopped the test first.
  QELGpuConverter& gl() { return *ConverterBackends::get().gl(); }
  QELGpuConverter& cpu() { return ConverterBackends::get().cpu(); }
};

TEST_F(GlConverter, ColourTransformProbeHolds) {
  // Checked first, since the probe would say nothing about GL if the converter had gone over to
  // the CPU.
  EXPECT_TRUE(gl().isOnGpu());
  test_support::expectColourTransformProbeHolds(gl());
}

// 1920 pixels of 10-bit 4:2:2 in 5120-byte rows: 320 groups of six pixels a row.
TEST_F(GlConverter, WideRowsPackIn320GroupsARow) {
  // A v210 group is four words, 16 bytes, so 5120 / 16 = 320 groups. UYVY is counted in words and
  // rounded up: 3842 bytes are 960.5 words, hence 961.
  EXPECT_EQ(packGrid(PackFormat::v210, 5120, 2), (PackGrid{320, 2}));
  EXPECT_EQ(packGrid(PackFormat::uyvy, 3842, 2), (PackGrid{961, 2}));
  const auto source = randomBuffer(p::fourCC("x422"), 1920, 2, 11);
  // The fillers differ on purpose: a byte that either back end leaves unwritten cannot match by
  // luck.
  Bytes fromGl(5120 * 2, 0xEE), fromCpu(5120 * 2, 0x11);
  ASSERT_TRUE(gl().packBiplanarToV210(*source, fromGl, 5120));
  ASSERT_TRUE(cpu().packBiplanarToV210(*source, fromCpu, 5120));
  EXPECT_EQ(fromGl, fromCpu);
}

// A failed dispatch answers no (or none) with the converter's failure line;
// the next call runs again.
TEST_F(GlConverter, AFailedDispatchFailsThatCallOnly) {
  const auto source = randomBuffer(p::fourCC("420v"), 64, 36, 3);
  const auto bgra = randomBuffer(p::fourCC("BGRA"), 64, 36, 4);
  struct Operation {
    const char* name;
    std::function<bool(QELGpuConverter&)> call;
    std::optional<std::string> line;
  };
  // 64 pixels of v210 fill two 128-byte blocks, so a row is 256 bytes. The pack operation writes
  // here on each call, and the check after the loop reads what it left.
  Bytes rows(256 * 36);
  const std::array<Operation, 3> operations{{
      {"pack", [&](QELGpuConverter& c) { return c.packBiplanarToV210(*source, rows, 256); },
       "[QELMetalConverter] ERROR: pack command buffer failed with status 5"},
      {"pattern", [](QELGpuConverter& c) { return c.generateTestPattern(1, 64, 36, true, false, false) != nullptr; },
       std::nullopt},
      {"RGB8", [&](QELGpuConverter& c) { return c.convertRGB8ToYUV444(*bgra, false, false) != nullptr; },
       "[QELMetalConverter] ERROR: Command buffer failed with status 5"},
  }};
  for (const Operation& operation : operations) {
    SCOPED_TRACE(operation.name);
    // A new capture for each operation, so an expected line cannot be satisfied by an earlier one.
    const test_support::LogCapture capture(gpuConverterLogger());
    // Arms exactly one failure. The first call uses it up, and the second call below shows that
    // the converter recovered.
    ConverterBackends::get().glBackend()->failDispatchesForTesting(1);
    EXPECT_FALSE(operation.call(gl()));
    if (operation.line) EXPECT_NE(std::ranges::find(capture.messages(), *operation.line), capture.messages().end());
    EXPECT_TRUE(operation.call(gl()));
  }
  // Only the pack operation touches these rows, so they hold its second, successful result.
  // Matching the CPU shows that the failed attempt left nothing behind.
  Bytes expected(rows.size());
  ASSERT_TRUE(cpu().packBiplanarToV210(*source, expected, 256));
  EXPECT_EQ(rows, expected);
}

TEST_F(GlConverter, PacksFromFourThreadsGiveTheSingleThreadedRows) {
  struct Job {
    SharedBuffer source;
    PackFormat format;
    bool transform;
    std::size_t rowBytes;
    // Filled by a pack on the main thread before any worker starts.
    Bytes expected;
  };
  std::vector<Job> jobs;
  const std::array<std::tuple<const char*, ColourTag, PackFormat, bool>, 4> setups{{
      {"x420", ColourTag::pq4000, PackFormat::v210, true},
      {"422v", ColourTag::none, PackFormat::uyvy, false},
      {"x444", ColourTag::bt601Srgb, PackFormat::r210, true},
      {"xf20", ColourTag::hlg, PackFormat::uyvy, true},
  }};
  std::uint32_t seed = 20;
  for (const auto& [format, tag, rowFormat, transform] : setups) {
    Job job{randomBuffer(codeOf(format), 96, 54, seed++), rowFormat, transform, rowBytesFor(rowFormat, 96), {}};
    applyTag(*job.source, tag);
    job.expected.resize(job.rowBytes * 54);
    ASSERT_TRUE(gl().packBiplanar(*job.source, job.expected, job.rowBytes, rowFormat, transform));
    jobs.push_back(std::move(job));
  }
  // Read after the four setup packs, so only the workers' packs count towards the difference
  // checked at the end.
  const std::uint32_t before = gl().packSequence();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (const Job& job : jobs) {
    // Each lambda refers to its element of the jobs vector, so the vector must not change until
    // the threads are joined.
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // Every round has its own destination; the threads share just the converter, the read-only
        // jobs and the atomic counter.
        Bytes out(job.expected.size());
        if (!gl().packBiplanar(*job.source, out, job.rowBytes, job.format, job.transform) || out != job.expected) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Four threads of ten packs each. A lost or doubled increment would show here even if all the
  // rows were right.
  EXPECT_EQ(gl().packSequence(), before + 40);
}

// ---- Creation -----------------------------------------------------------------

// A copy of the shaders folder to take kernels out of.
class ShaderCopy {
 public:
  // Works on a copy so that removing a kernel does not touch the shaders the other tests load. If
  // the library cannot be found, the failure is recorded and the folder stays empty.
  ShaderCopy() {
    const auto library = gpu::ShaderLibrary::locate();
    EXPECT_TRUE(library);
    if (library) std::filesystem::copy(library->directory(), folder_.path(), std::filesystem::copy_options::recursive);
  }
  const std::filesystem::path& path() const { return folder_.path(); }
  // A name with no matching file is not an error for std::filesystem::remove, so a misspelt kernel
  // simply leaves the folder complete.
  void remove(std::string_view kernel) const {
    std::filesystem::remove(path() / "decklink" / (std::string(kernel) + ".comp"));
  }

 private:
  gpu::testing::TemporaryFolder folder_;
};

TEST_F(GlConverter, MissingOptionalKernelsWarnAndFallBackToTheCpu) {
  const ShaderCopy shaders;
  for (const char* kernel :
       {"decklink_r12b_to_yuv444", "yuv_biplanar_pack_v210", "yuv_biplanar_pack_r210", "generate_rp219"}) {
    shaders.remove(kernel);
  }
  // This kernel is replaced rather than removed: a file that exists but does not compile takes a
  // different path from a missing one and gives the "Failed to create" warning.
  std::filesystem::remove(shaders.path() / "decklink" / "yuv_biplanar_pack_uyvy.comp");
  {
    // The enclosing braces close the stream, which puts the text on disk before the converter
    // reads the folder.
    std::ofstream file(shaders.path() / "decklink" / "yuv_biplanar_pack_uyvy.comp");
    file << "#version 430 core\nlayout(local_size_x = 16) in;\nvoid main() { not glsl }\n";
  }
  // Must exist before the converter is made, because the lines checked first are logged during
  // creation.
  const test_support::LogCapture capture(gpuConverterLogger());
  const auto conv = QELGpuConverter::create(QELGpuConverter::makeBackend(ConverterBackendChoice::gpu, shaders.path()));
  ASSERT_TRUE(conv->isOnGpu());
  // The counts at the end of the test include messages logged by the later calls, so this has to
  // be a view of the growing list and not a snapshot.
  const auto& lines = capture.messages();
  // Fatal, because the checks below index the first six lines. Their order is part of what is
  // tested.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0],
            "[QELMetalConverter] WARNING: R12B shader not found (12-bit RGB will fall back to card downconversion)");
  EXPECT_EQ(lines[1], "[QELMetalConverter] WARNING: 'yuv_biplanar_pack_v210' shader not found");
  EXPECT_TRUE(lines[2].starts_with("[QELMetalConverter] WARNING: Failed to create UYVY pack pipeline: ")) << lines[2];
  EXPECT_EQ(lines[3], "[QELMetalConverter] WARNING: 'generate_rp219' shader not found");
  EXPECT_EQ(lines[4], "[QELMetalConverter] Compiled shaders from " + (shaders.path() / "decklink").string());
  EXPECT_EQ(
      lines[5],
      "[QELMetalConverter] Compute pipelines created successfully (r12b=no, v210=no, uyvy=no, gen=yes, rp219=no)");

  // The same bytes as the CPU reference, through the fallback, logged once a kernel.
  const auto source = randomBuffer(p::fourCC("x444"), 64, 36, 9);
  for (PackFormat format : {PackFormat::v210, PackFormat::uyvy, PackFormat::r210}) {
    const std::size_t rowBytes = rowBytesFor(format, 64);
    Bytes expected(rowBytes * 36), got(rowBytes * 36), again(rowBytes * 36);
    ASSERT_TRUE(cpu().packBiplanar(*source, expected, rowBytes, format, true));
    ASSERT_TRUE(conv->packBiplanar(*source, got, rowBytes, format, true));
    // The second pack shows that the fallback keeps working, and gives a repeated warning the
    // chance to appear.
    ASSERT_TRUE(conv->packBiplanar(*source, again, rowBytes, format, true));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(again, expected);
  }
  // Pattern 9 is the call that needs the removed 'generate_rp219' kernel; the warning counted
  // below depends on it.
  const auto bars = conv->generateTestPattern(9, 96, 54, true, false, false);
  const auto expectedBars = cpu().generateTestPattern(9, 96, 54, true, false, false);
  ASSERT_TRUE(bars && expectedBars);
  EXPECT_EQ(planesOf(*bars).bytes, planesOf(*expectedBars).bytes);
  // 64 pixels at 4.5 bytes take 288 bytes, so each of the four rows has 12 spare bytes.
  Bytes r12b(300 * 4, 0x5A);
  const auto converted = conv->convertR12BToYUV444(r12b, 300, 64, 4, true, false);
  const auto expectedR12b = cpu().convertR12BToYUV444(r12b, 300, 64, 4, true, false);
  ASSERT_TRUE(converted && expectedR12b);
  EXPECT_EQ(planesOf(*converted).bytes, planesOf(*expectedR12b).bytes);
  for (const char* kernel : {"yuv_biplanar_pack_v210", "yuv_biplanar_pack_uyvy", "yuv_biplanar_pack_r210",
                             "generate_rp219", "decklink_r12b_to_yuv444"}) {
    const std::string line =
        std::string("[QELMetalConverter] WARNING: no '") + kernel + "' kernel: that work runs on the CPU";
    // Exactly one, although each pack kernel was asked for twice.
    EXPECT_EQ(std::ranges::count(lines, line), 1) << kernel;
  }
}

TEST_F(GlConverter, WithoutARequiredKernelOrTheFolderTheConverterRunsOnTheCpu) {
  struct Case {
    const char* name;
    const char* removed;  // a kernel, or null for the whole decklink folder
    // Compared as a prefix, because the message for the missing folder goes on with further text.
    std::string line;
  };
  const std::array<Case, 3> cases{{
      {"RGB10 kernel", "decklink_rgb10_to_yuv444",
       "[QELMetalConverter] ERROR: Shader function 'decklink_rgb10_to_yuv444' not found"},
      {"RGB8 kernel", "decklink_rgb8_to_yuv444",
       "[QELMetalConverter] ERROR: Shader function 'decklink_rgb8_to_yuv444' not found"},
      {"shader folder", nullptr, "[QELMetalConverter] ERROR: Failed to load Metal shader library: "},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ShaderCopy shaders;
    if (c.removed != nullptr) {
      shaders.remove(c.removed);
    } else {
      std::filesystem::remove_all(shaders.path() / "decklink");
    }
    const test_support::LogCapture capture(gpuConverterLogger());
    const auto conv =
        QELGpuConverter::create(QELGpuConverter::makeBackend(ConverterBackendChoice::gpu, shaders.path()));
    EXPECT_FALSE(conv->isOnGpu());
    EXPECT_TRUE(std::ranges::any_of(capture.messages(), [&](const std::string& m) { return m.starts_with(c.line); }));
    // Read before the pattern call below, so the last message is still the one from creation.
    EXPECT_TRUE(capture.messages().back().starts_with("[QELMetalConverter] Initialized successfully on CPU"));
    // Falling back has to leave a working converter, not just one that reports the CPU.
    EXPECT_TRUE(conv->generateTestPattern(2, 8, 2, true, false, false));
  }
}

TEST(ConverterBackendChoice, FollowsTheEnvironmentAndTheRenderer) {
  struct Case {
    const char* value;
    ConverterBackendChoice expected;
  };
  // Null stands for an unset variable. A word that is not recognised, such as "fast", is treated
  // as automatic and not as an error.
  for (const Case& c : {Case{nullptr, ConverterBackendChoice::automatic}, Case{"", ConverterBackendChoice::automatic},
                        Case{"auto", ConverterBackendChoice::automatic}, Case{"gpu", ConverterBackendChoice::gpu},
                        Case{"cpu", ConverterBackendChoice::cpu}, Case{"fast", ConverterBackendChoice::automatic}}) {
    // A null pointer must not be streamed as text, hence the substitute in the message.
    EXPECT_EQ(QELGpuConverter::backendChoice(c.value), c.expected) << (c.value ? c.value : "(unset)");
  }
  EXPECT_TRUE(GlConverterBackend::isSoftwareRenderer("llvmpipe (LLVM 15.0.6, 256 bits)"));
  EXPECT_TRUE(GlConverterBackend::isSoftwareRenderer("softpipe"));
  // A hardware driver can also mention LLVM in its renderer string, so that word alone must not
  // mark it as software.
  EXPECT_FALSE(GlConverterBackend::isSoftwareRenderer("AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6)"));
  EXPECT_FALSE(QELGpuConverter::makeBackend(ConverterBackendChoice::cpu)->isGpu());
}

TEST_F(GlConverter, AutomaticChoiceLeavesASoftwareRendererForTheCpu) {
  // The expectation follows the renderer found at run time, so the test holds both on a real GPU
  // and on Mesa's software renderer.
  const bool software = GlConverterBackend::isSoftwareRenderer(ConverterBackends::get().glBackend()->renderer());
  EXPECT_EQ(QELGpuConverter::makeBackend(ConverterBackendChoice::automatic)->isGpu(), !software);
  // An explicit request is honoured even on a software renderer, which automatic would pass over
  // in favour of the CPU.
  EXPECT_TRUE(QELGpuConverter::makeBackend(ConverterBackendChoice::gpu)->isGpu());
}

}  // namespace
}  // namespace qel::capture
