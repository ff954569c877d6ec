#include "capture/output_test_signal_overlay_probe.hpp"

#include <algorithm>

#include "capture/decklink/qel_gpu_converter.hpp"
#include "capture/output_test_motion_overlay.hpp"
#include "capture/output_test_pattern.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::capture {

namespace {

constexpr std::int32_t kProbeTransferPQ = 2;
constexpr std::int32_t kProbeTransferHLG = 3;

bool hasTransfer(const platform::PixelBuffer& buffer, std::string_view transfer) {
  return buffer.attachments().text(platform::kCVImageBufferTransferFunctionKey) == std::string(transfer);
}

}  // namespace

bool OutputTestSignalOverlayProbe::verify() {
  return verify(QELGpuConverter::sharedConverter(), drawMotionOverlay);
}

bool OutputTestSignalOverlayProbe::verify(QELGpuConverter* converter, const DrawOverlay& draw) {
  if (converter == nullptr || !draw) return false;
  const int bars = static_cast<int>(OutputTestPattern::bars75);
  auto pq = converter->generateTestPattern(bars, 320, 180, true, false, kProbeTransferPQ);
  auto hlg = converter->generateTestPattern(bars, 320, 180, true, false, kProbeTransferHLG);
  if (!pq || !hlg) return false;

  const auto untouched = lumaFingerprint(*pq);
  draw(*pq, 0, 25, 1);
  const auto first = lumaFingerprint(*pq);
  draw(*pq, 1, 25, 1);
  const auto second = lumaFingerprint(*pq);
  const bool overlayMoves = first != untouched && second != first;

  return overlayMoves && hasTransfer(*pq, platform::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ) &&
         hasTransfer(*hlg, platform::kCVImageBufferTransferFunction_ITU_R_2100_HLG);
}

std::uint64_t OutputTestSignalOverlayProbe::lumaFingerprint(const platform::PixelBuffer& buffer) {
  if (buffer.planeCount() < 1 || buffer.baseAddress(0) == nullptr) return 0;
  const int width = buffer.planeWidth(0);
  const int height = buffer.planeHeight(0);
  std::uint64_t hash = 0x14650FB0739D0383ull;
  for (int y = std::max(0, height - 48); y < height; y += 3) {
    const auto row = buffer.row(0, y);
    for (int x = 0; x < width; x += 3) {
      const std::size_t at = 2 * static_cast<std::size_t>(x);
      if (at + 1 >= row.size()) break;
      const auto sample = static_cast<std::uint16_t>(row[at] | (row[at + 1] << 8));
      hash = (hash ^ sample) * 0x100000001B3ull;
    }
  }
  return hash;
}

}  // namespace qel::capture
