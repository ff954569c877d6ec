// Any received NDI video frame record: sizes, stride, FourCC, data address
// parity, times and metadata from the input, over a buffer of exactly the
// bytes the runtime hands over for those fields (so every read an accepted
// frame makes must stay inside it). An accepted frame has the record's size
// and a picture of that size, and converts again from the same pool.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/ndi/qel_ndi_video_frame_converter.hpp"
#include "capture/ndi_log.hpp"
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/data/byte_reader.hpp"

using namespace qel;

namespace {

namespace pf = qel::platform;

constexpr std::array<std::uint32_t, 11> kFourCCs = {pf::kNDIFourCCUYVY, pf::kNDIFourCCUYVA, pf::kNDIFourCCNV12,
                                                    pf::kNDIFourCCI420, pf::kNDIFourCCYV12, pf::kNDIFourCCP216,
                                                    pf::kNDIFourCCPA16, pf::kNDIFourCCBGRA, pf::kNDIFourCCBGRX,
                                                    pf::kNDIFourCCRGBA, pf::kNDIFourCCRGBX};

// Beyond this the run would spend its time copying, not exploring.
constexpr std::size_t kLargestFrameBytes = std::size_t{1} << 20;

// The bytes the runtime's frame of these fields spans: the rows at the
// stated stride (or packed), with the chroma rows that follow them, alpha
// planes left out.
std::size_t spannedBytes(const pf::NDIVideoFrameV2& record) {
  const auto width = static_cast<std::size_t>(std::max(record.width, 0));
  const auto height = static_cast<std::size_t>(std::max(record.height, 0));
  std::size_t packed = 4 * width;
  std::size_t planesHeight = height;
  switch (record.fourCC) {
    case pf::kNDIFourCCUYVY:
    case pf::kNDIFourCCUYVA: packed = 2 * width; break;
    case pf::kNDIFourCCNV12:
    case pf::kNDIFourCCI420:
    case pf::kNDIFourCCYV12:
      packed = width;
      planesHeight = height + height / 2;
      break;
    case pf::kNDIFourCCP216:
    case pf::kNDIFourCCPA16:
      packed = 2 * width;
      planesHeight = 2 * height;
      break;
    default: break;
  }
  const std::size_t stride = record.lineStrideInBytes > 0 ? std::size_t(record.lineStrideInBytes) : packed;
  return stride * planesHeight;
}

}  // namespace

QEL_FUZZ_TARGET(ndi_video_frame, data, size) {
  static const bool quiet = [] {
    capture::ndiLogger()->set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  platform::ByteReader reader({data, size});
  const auto width = reader.readU16();
  const auto height = reader.readU16();
  const auto format = reader.readU8();
  const auto rawFourCC = reader.readU32();
  const auto stride = reader.readU32();
  const auto flags = reader.readU8();
  const auto timestamp = reader.readU64();
  const auto timecode = reader.readU64();
  const auto rateN = reader.readU32();
  const auto rateD = reader.readU32();
  const auto metadataLength = reader.readU16();
  if (!width || !height || !format || !rawFourCC || !stride || !flags || !timestamp || !timecode || !rateN || !rateD ||
      !metadataLength) {
    return 0;
  }
  const auto metadataBytes = reader.readBytes(std::min<std::size_t>(*metadataLength, reader.remaining()));
  if (!metadataBytes) return 0;

  pf::NDIVideoFrameV2 record;
  // Sizes reach a little past the largest accepted, and below 1.
  record.width = static_cast<std::int32_t>(*width % 16400) - 2;
  record.height = static_cast<std::int32_t>(*height % 16400) - 2;
  record.fourCC = *format < kFourCCs.size() ? kFourCCs[*format] : *rawFourCC;
  // Mostly small strides near the packed row, sometimes anything at all.
  record.lineStrideInBytes =
      (*flags & 0x80) ? static_cast<std::int32_t>(*stride) : static_cast<std::int32_t>(*stride % 70000) - 16;
  record.timestamp = static_cast<std::int64_t>(*timestamp);
  record.timecode = static_cast<std::int64_t>(*timecode);
  record.frameRateNumerator = static_cast<std::int32_t>(*rateN);
  record.frameRateDenominator = static_cast<std::int32_t>(*rateD);
  const std::string metadata(fuzz::asText(metadataBytes->data(), metadataBytes->size()));
  record.metadata = (*flags & 0x02) ? metadata.c_str() : nullptr;

  const std::size_t span = spannedBytes(record);
  if (span > kLargestFrameBytes) return 0;
  // One extra byte so that an odd address still spans the frame.
  std::vector<std::uint8_t> pixels(span + 1);
  const auto rest = reader.readBytes(reader.remaining());
  for (std::size_t i = 0; rest && !rest->empty() && i < pixels.size(); ++i) pixels[i] = (*rest)[i % rest->size()];
  const bool odd = (*flags & 0x01) != 0;
  record.data = (*flags & 0x04) ? nullptr : pixels.data() + (odd ? 1 : 0);

  // One converter for every run, as for a receiver's life: its pools are
  // reused, or made again when the size or format changes.
  static capture::QELNDIVideoFrameConverter converter;
  const auto frame = converter.convertVideoFrame(record);
  if (frame) {
    fuzz::require(frame->pixelBuffer != nullptr && frame->width == record.width && frame->height == record.height &&
                  frame->pixelBuffer->width() == record.width && frame->pixelBuffer->height() == record.height);
    // The same converter again: the pool is reused.
    fuzz::require(converter.convertVideoFrame(record).has_value());
  }
  return 0;
}
