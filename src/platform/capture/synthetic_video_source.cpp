/*
 * Draws numbered test pictures, delivers them at a steady rate from a thread, and reads the number
 * back from a picture. start() calls picture() with a count that begins at 0 on every start, and
 * calls the handler on its own thread. stop() joins that thread, so it must not be called from the
 * handler. picture() and syntheticFrameNumber() share the block layout and levels in the constants
 * below, so these must change together.
 */
#include "platform/capture/synthetic_video_source.hpp"

#include <algorithm>

#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::platform::capture {

namespace {

constexpr int kBlock = 16;
constexpr int kBits = 16;
constexpr std::uint8_t kWhite = 235;
constexpr std::uint8_t kBlack = 16;
constexpr int kNoise = 128;

}  // namespace

SyntheticVideoSource::SyntheticVideoSource(VideoCaptureSettings settings, std::string label)
    : settings_(settings), label_(std::move(label)) {}

SyntheticVideoSource::~SyntheticVideoSource() { stop(); }

void SyntheticVideoSource::start(Handler handler) {
  stop();
  const auto settings = settings_;
  thread_ = std::jthread([settings, handler = std::move(handler)](std::stop_token stop) {
    // At 30 pictures a second this is 33,333,333 ns. A rate of 0 or less counts as 1, which avoids
    // a division by zero.
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / std::max(1, settings.framesPerSecond));
    auto due = MonotonicClock::now();
    for (std::uint64_t frame = 0; !stop.stop_requested(); ++frame) {
      std::this_thread::sleep_until(due);
      if (stop.stop_requested()) break;
      auto picture = SyntheticVideoSource::picture(settings.width, settings.height, frame);
      if (picture) handler({std::move(picture), MonotonicClock::now(), frame});
      due += interval;
      // Behind by more than a frame (a busy machine): skip ahead rather
      // than deliver a burst.
      if (const auto now = MonotonicClock::now(); now > due + interval) due = now;
    }
  });
}

void SyntheticVideoSource::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  thread_ = {};
}

// Paints in layers: ramp, noise, number blocks, then chroma. Null when the buffer cannot be
// created. The same number and size give the same picture, as the noise is seeded from the number.
std::shared_ptr<PixelBuffer> SyntheticVideoSource::picture(int width, int height, std::uint64_t frameNumber) {
  auto buffer = PixelBuffer::create(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, width, height);
  if (!buffer) return nullptr;
  auto& picture = **buffer;
  // A diagonal ramp that moves two samples a frame, so that each picture
  // differs and the coder has motion to follow.
  const auto shift = static_cast<int>((frameNumber * 2) % 256);
  for (int y = 0; y < height; ++y) {
    auto* row = picture.baseAddress(0) + static_cast<std::size_t>(y) * picture.bytesPerRow(0);
    // Luma from 40 to 199. With a shift of 10 (frame 5) the top left sample would be 50, before
    // the number block covers it.
    for (int x = 0; x < width; ++x) row[x] = static_cast<std::uint8_t>(40 + ((x + y + shift) % 160));
  }
  // Noise that changes every frame in the bottom right corner, as a
  // camera's sensor gives: the coder spends its bit rate as it would on a
  // real picture.
  std::uint32_t seed = static_cast<std::uint32_t>(frameNumber) * 2654435761U + 1U;
  for (int y = std::max(0, height - kNoise); y < height; ++y) {
    auto* row = picture.baseAddress(0) + static_cast<std::size_t>(y) * picture.bytesPerRow(0);
    for (int x = std::max(0, width - kNoise); x < width; ++x) {
      seed = seed * 1664525U + 1013904223U;
      // The top byte of the seed, folded to 0 to 219, gives luma from 16 to 235.
      row[x] = static_cast<std::uint8_t>(16 + (seed >> 24) % 220);
    }
  }
  // Comes after the noise because in a low picture the two overlap: at 320 by 136 the noise starts
  // at column 192, row 8, inside the blocks. Frame 5 is binary 101, so columns 0 to 15 and 32 to
  // 47 are white and the other blocks black.
  for (int bit = 0; bit < kBits; ++bit) {
    const std::uint8_t value = ((frameNumber >> bit) & 1U) != 0 ? kWhite : kBlack;
    for (int y = 0; y < std::min(kBlock, height); ++y) {
      auto* row = picture.baseAddress(0) + static_cast<std::size_t>(y) * picture.bytesPerRow(0);
      for (int x = bit * kBlock; x < std::min((bit + 1) * kBlock, width); ++x) row[x] = value;
    }
  }
  const int chromaRows = (height + 1) / 2;
  for (int y = 0; y < chromaRows; ++y) {
    auto* row = picture.baseAddress(1) + static_cast<std::size_t>(y) * picture.bytesPerRow(1);
    // 128 in both Cb and Cr is grey. The pairs round up for odd widths: a width of 5 takes 3
    // pairs, 6 bytes.
    std::fill_n(row, static_cast<std::size_t>((width + 1) / 2) * 2, std::uint8_t{128});
  }
  return std::move(*buffer);
}

std::optional<std::uint16_t> syntheticFrameNumber(const PixelBuffer& picture) {
  const auto format = picture.pixelFormat();
  if (format != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange &&
      format != kCVPixelFormatType_420YpCbCr8BiPlanarFullRange) {
    return std::nullopt;
  }
  // All 16 blocks must fit, 256 by 16 samples; a narrower picture has lost its high bits.
  if (picture.width() < kBits * kBlock || picture.height() < kBlock) return std::nullopt;
  std::uint16_t number = 0;
  const auto* row = picture.baseAddress(0) + static_cast<std::size_t>(kBlock / 2) * picture.bytesPerRow(0);
  for (int bit = 0; bit < kBits; ++bit) {
    // Samples the middle of each block, away from edges that coding blurs: row 8, columns 8, 24,
    // 40 and so on. Above 125 counts as 1. The picture must have kept its drawn size, since
    // scaling would move the blocks.
    if (row[bit * kBlock + kBlock / 2] > (kWhite + kBlack) / 2) number |= static_cast<std::uint16_t>(1U << bit);
  }
  return number;
}

}  // namespace qel::platform::capture
