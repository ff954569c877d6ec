/*
 * Picks a memory layout once from the buffer's pixel format and then uses it to find luma codes.
 * make decides whether the buffer can be read and fixes layout and depth; code turns a position
 * into a byte offset for that layout, and the call operator scales its result. The sampler keeps
 * only a pointer to the buffer, and a read that does not fit the reported row ends as code 0.
 */
#include "color/scopes/scope_luma_sampler.hpp"

#include <array>
#include <span>

#include "color/scopes/scope_sample.hpp"

namespace qel::color {
namespace {

std::uint32_t loadLE32(const std::uint8_t* at) {
  return std::uint32_t(at[0]) | (std::uint32_t(at[1]) << 8) | (std::uint32_t(at[2]) << 16) |
         (std::uint32_t(at[3]) << 24);
}

// Where Y0...Y5 of a 'v210' group sit: word index and bit shift
// (words: Cb Y0 Cr / Y1 Cb Y2 / Cr Y3 Cb / Y4 Cr Y5, lowest bits first).
struct V210LumaSlot {
  std::size_t word;
  unsigned shift;
};
constexpr std::array<V210LumaSlot, 6> kV210Luma{{{0, 10}, {1, 0}, {1, 20}, {2, 10}, {3, 0}, {3, 20}}};

// The `size` bytes at `offset` of a row, or nothing when the row is shorter.
const std::uint8_t* bytesAt(std::span<const std::uint8_t> row, std::size_t offset, std::size_t size) {
  // Testing the offset first keeps the unsigned subtraction from wrapping round to a huge length.
  if (offset > row.size() || row.size() - offset < size) return nullptr;
  return row.data() + offset;
}

}  // namespace

std::optional<ScopeLumaSampler> ScopeLumaSampler::make(const platform::PixelBuffer& buffer) {
  const ScopeSample sample = pixelFormatTraits(buffer.pixelFormat());
  // Past this check the sample has a depth, which the dereference in the final return relies on.
  if (!sample.isCodedLuma()) return std::nullopt;
  const platform::PixelFormatInfo& info = buffer.formatInfo();
  Layout layout = Layout::planar8;
  switch (info.storage) {
    case platform::SampleStorage::uint8:
      if (info.planeCount == 1) {
        layout = info.planes[0].components == "CbYCrY" ? Layout::cbYCrY8 : Layout::yCbYCr8;
      } else {
        layout = Layout::planar8;
      }
      break;
    case platform::SampleStorage::high10In16: layout = Layout::planar10; break;
    case platform::SampleStorage::v210: layout = Layout::v210; break;
    case platform::SampleStorage::argb2101010:
    case platform::SampleStorage::r210:
    case platform::SampleStorage::r12b:
    case platform::SampleStorage::float16: return std::nullopt;
  }
  return ScopeLumaSampler(buffer, layout, *sample.codedLumaDepth());
}

int ScopeLumaSampler::code(int x, int y) const {
  // bytesAt knows only the row's length, not the picture's width, and a negative x would turn into
  // a huge size_t.
  if (x < 0 || x >= width()) return 0;
  const std::span<const std::uint8_t> row = buffer_->row(0, y);  // empty outside the picture
  const auto column = static_cast<std::size_t>(x);
  switch (layout_) {
    case Layout::planar8: {
      const std::uint8_t* at = bytesAt(row, column, 1);
      return at ? *at : 0;
    }
    case Layout::planar10: {
      const std::uint8_t* at = bytesAt(row, 2 * column, 2);
      return at ? platform::loadHigh10(at) : 0;
    }
    case Layout::cbYCrY8: {
      const std::uint8_t* at = bytesAt(row, 2 * column + 1, 1);
      return at ? *at : 0;
    }
    case Layout::yCbYCr8: {
      const std::uint8_t* at = bytesAt(row, 2 * column, 1);
      return at ? *at : 0;
    }
    case Layout::v210: {
      const std::size_t group = column / platform::kV210GroupPixels;
      const V210LumaSlot slot = kV210Luma[column % platform::kV210GroupPixels];
      // For x = 8 the group is 1 and the slot {1, 20}, so the word starts at byte 16 + 4 = 20 and
      // the code sits in its bits 20 to 29.
      const std::uint8_t* at = bytesAt(row, group * platform::kV210GroupBytes + 4 * slot.word, 4);
      return at ? static_cast<int>((loadLE32(at) >> slot.shift) & 0x3FFu) : 0;
    }
  }
  return 0;
}

float ScopeLumaSampler::operator()(int x, int y) const {
  // The divisor must match the depth given to level. Code 512 becomes 512 / 1023; level takes that
  // to 32800 in 16 bits, and 32800 / 64 gives 512 again.
  const float maximum = depth_ >= 10 ? 1023.0f : 255.0f;
  return static_cast<float>(code(x, y)) / maximum;
}

}  // namespace qel::color
