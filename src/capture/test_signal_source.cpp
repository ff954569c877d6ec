/*
 * Supplies a still picture as a stream of numbered video frames. start() draws the pattern once
 * into a pixel buffer, copies it into the rest of a small ring and resets the counters;
 * captureFrame() then hands out the ring's buffers in turn, drawing nothing more. Timestamps come
 * from the frame number and the configured rate, not from a clock, so the caller sets the real
 * pace. stop() empties the ring, and start() must run again before more frames come. sineTone()
 * stands apart and uses none of this state.
 */
#include "capture/test_signal_source.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "capture/capture_source_defaults.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/log.hpp"

namespace qel::capture {

namespace {

constexpr std::string_view kTestSignalDomain = "TestSignalSource";
// Timestamps count in microseconds.
constexpr std::int32_t kTestSignalTimescale = 1'000'000;

// Writes one code value the way the buffer stores samples: the byte itself,
// or for 10-bit formats the value × 256 (10-bit code 4 × value in the high
// bits of a little-endian word).
void putTestSignalSample(std::uint8_t* at, std::uint8_t code, bool tenBit) {
  if (tenBit) {
    platform::storeHigh10(at, static_cast<std::uint16_t>(code * 4));
  } else {
    *at = code;
  }
}

// Chroma is sampled at the left (and for 4:2:0 the top) luma position of
// each pair, without filtering: the bars' edges stay exact numbers.
void drawTestSignalChromaRow(platform::PixelBuffer& buffer, int chromaRow, std::span<const YCbCrCode> colours,
                             platform::PixelChroma chroma, bool tenBit) {
  const std::size_t sampleBytes = tenBit ? 2 : 1;
  // Both 4:2:2 and 4:2:0 halve the chroma across the width; the halving down the height for 4:2:0
  // is left to the caller, which picks the rows.
  const std::size_t step = chroma == platform::PixelChroma::yuv444 ? 1 : 2;
  std::uint8_t* out = buffer.row(1, chromaRow).data();
  // An odd width gives its last column a chroma pair of its own: 5 columns are sampled at 0, 2 and
  // 4, so the row must have room for three pairs.
  for (std::size_t x = 0; x < colours.size(); x += step) {
    putTestSignalSample(out, colours[x].cb, tenBit);
    putTestSignalSample(out + sampleBytes, colours[x].cr, tenBit);
    out += 2 * sampleBytes;
  }
}

// Fills plane 0 with luma and plane 1 with interleaved Cb and Cr, one picture row at a time
// through a single reused row of colours. The layout must have been made for the buffer's size,
// and the format must have passed drawsTestSignal().
void drawTestSignal(platform::PixelBuffer& buffer, const TestSignalPatternLayout& layout) {
  const auto& format = buffer.formatInfo();
  const bool tenBit = format.storage == platform::SampleStorage::high10In16;
  const std::size_t sampleBytes = tenBit ? 2 : 1;
  const int height = buffer.height();
  std::vector<YCbCrCode> colours(static_cast<std::size_t>(buffer.width()));
  for (int y = 0; y < height; ++y) {
    layout.row(y, colours);
    std::uint8_t* luma = buffer.row(0, y).data();
    for (const auto& colour : colours) {
      putTestSignalSample(luma, colour.y, tenBit);
      luma += sampleBytes;
    }
    if (format.chroma != platform::PixelChroma::yuv420) {
      drawTestSignalChromaRow(buffer, y, colours, format.chroma, tenBit);
    } else if (y % 2 == 0 && (y + 1 < height || y == 0)) {
      // With 5 rows, rows 0 and 2 fill chroma rows 0 and 1, while row 4 has no partner and is left
      // to the copy below. A picture of a single row draws its chroma from that row.
      drawTestSignalChromaRow(buffer, y / 2, colours, format.chroma, tenBit);
    }
  }
  // An odd height leaves one chroma row with no luma pair of its own; it
  // repeats the row above rather than showing the buffer's zeroes (green).
  if (format.chroma == platform::PixelChroma::yuv420 && height % 2 == 1 && height > 1) {
    // For a height of 5 this copies chroma row 1 into row 2. A height of 1 is kept out above
    // because it has no earlier row.
    const int last = height / 2;
    const auto above = buffer.row(1, last - 1);
    std::memcpy(buffer.row(1, last).data(), above.data(), above.size());
  }
}

// Only the bi-planar Y'CbCr formats have an interleaved chroma plane to
// draw into; the three-plane format's chroma rows are half as long.
bool drawsTestSignal(const platform::PixelFormatInfo* format) {
  // The null test must come first, as the other two read through the pointer. When this is false,
  // start() still builds its ring but draws nothing into it.
  return format != nullptr && !format->isRGB && format->planeCount == 2;
}

}  // namespace

// Only stores its arguments; sizes and formats are first tried in start(), which can report an
// error.
TestSignalSource::TestSignalSource(Pattern pattern, std::int64_t width, std::int64_t height, double frameRate,
                                   platform::FourCharCode pixelFormat, const platform::Clocks& clocks)
    : clocks_(clocks),
      logger_(platform::logger(kTestSignalSourceLogLabel)),
      pattern_(pattern),
      width_(width),
      height_(height),
      frameRate_(frameRate),
      pixelFormat_(pixelFormat) {}

TestSignalSource::TestSignalSource(Pattern pattern, std::int64_t width, std::int64_t height, double frameRate,
                                   const core::VideoEncoderConfig& encoderConfig, const platform::Clocks& clocks)
    : TestSignalSource(pattern, width, height, frameRate, pixelFormatFor(encoderConfig), clocks) {}

// Picks a bi-planar format from three settings: subsampling, then bit depth, then range. Any depth
// other than 10 bits counts as 8, and any range other than full as video range.
platform::FourCharCode TestSignalSource::pixelFormatFor(const core::VideoEncoderConfig& config) {
  using namespace platform;
  const bool full = config.signalRange == core::SignalRange::full;
  const bool tenBit = config.bitDepth == core::BitDepth::bit10;
  switch (config.chromaSubsampling) {
    case core::ChromaSubsampling::yuv422:
      if (tenBit) {
        return full ? kCVPixelFormatType_422YpCbCr10BiPlanarFullRange
                    : kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange;
      }
      return full ? kCVPixelFormatType_422YpCbCr8BiPlanarFullRange : kCVPixelFormatType_422YpCbCr8BiPlanarVideoRange;
    case core::ChromaSubsampling::yuv444:
      if (tenBit) {
        return full ? kCVPixelFormatType_444YpCbCr10BiPlanarFullRange
                    : kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange;
      }
      return full ? kCVPixelFormatType_444YpCbCr8BiPlanarFullRange : kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange;
    // Leaves the switch for the shared 4:2:0 choice below, which also serves a value outside the
    // enumerators.
    case core::ChromaSubsampling::yuv420: break;
  }
  if (tenBit) {
    return full ? kCVPixelFormatType_420YpCbCr10BiPlanarFullRange : kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange;
  }
  return full ? kCVPixelFormatType_420YpCbCr8BiPlanarFullRange : kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
}

std::string TestSignalSource::name() const { return std::string(kTestSignalSourceName); }

// Builds the whole ring in a local vector and touches the members only once nothing more can fail,
// so an error leaves the earlier ring and running state as they were.
std::expected<void, core::SourceError> TestSignalSource::start() {
  std::vector<std::shared_ptr<platform::PixelBuffer>> ring;
  ring.reserve(ringSize);
  const bool drawn = drawsTestSignal(platform::pixelFormatInfo(pixelFormat_));
  std::optional<TestSignalPatternLayout> layout;
  if (drawn) {
    // Made before any buffer, so a picture too narrow for its bars fails without allocating.
    auto made = TestSignalPatternLayout::make(pattern_, width_, height_);
    if (!made)
      return std::unexpected(core::SourceError{std::string(kTestSignalDomain), sizeTooSmallCode, made.error()});
    layout = std::move(*made);
  }
  for (std::size_t i = 0; i < ringSize; ++i) {
    auto buffer = makePatternBuffer();
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    // The four buffers hold the same picture: draw it once and copy it.
    if (layout && ring.empty()) drawTestSignal(**buffer, *layout);
    if (layout && !ring.empty()) {
      // Relies on buffers of the same format and size having planes of equal length, since the
      // length is taken from the first buffer.
      for (std::size_t plane = 0; plane < (*buffer)->planeCount(); ++plane) {
        const auto from = ring.front()->planeBytes(plane);
        std::memcpy((*buffer)->planeBytes(plane).data(), from.data(), from.size());
      }
    }
    ring.push_back(std::move(*buffer));
  }

  patternBuffers_ = std::move(ring);
  // A restart begins again at frame 0 and timestamp 0.
  bufferIndex_ = 0;
  running_ = true;
  frameCount_ = 0;
  loggedFirstFrame_ = false;
  startTime_ = clocks_.monotonicNow();
  logger_->info("Started: pattern={} {}x{} @ {:.3f}fps fmt={} ring={}", rawValue(pattern_), width_, height_, frameRate_,
                platform::fourCCText(pixelFormat_), patternBuffers_.size());
  return {};
}

std::expected<std::shared_ptr<platform::PixelBuffer>, core::SourceError> TestSignalSource::makePatternBuffer() const {
  auto buffer = platform::PixelBuffer::create(pixelFormat_, width_, height_);
  if (!buffer) {
    // Adds 1 so that an error whose enumerator is 0 does not come out as code 0.
    return std::unexpected(core::SourceError{
        std::string(kTestSignalDomain), static_cast<std::int64_t>(buffer.error()) + 1,
        fmt::format("Failed to create pixel buffer (format={})", platform::fourCCText(pixelFormat_))});
  }
  return std::move(*buffer);
}

void TestSignalSource::stop() {
  running_ = false;
  // Drops only the ring's references; a buffer that someone else still shares lives on.
  patternBuffers_.clear();
  bufferIndex_ = 0;
}

std::optional<core::CapturedVideoFrame> TestSignalSource::captureFrame() {
  if (!running_ || patternBuffers_.empty()) return std::nullopt;
  // Shares the buffer instead of copying its pixels. The same one comes round again after a full
  // turn of the ring, so whoever receives it must not write to it: the change would show in later
  // frames.
  auto buffer = patternBuffers_[bufferIndex_];
  bufferIndex_ = (bufferIndex_ + 1) % patternBuffers_.size();

  // Computed from the frame number each time, never accumulated, so no
  // rounding error builds up; a rate at or below 1 (or not a number) spaces
  // frames one second apart.
  const double rate = frameRate_ > 1.0 ? frameRate_ : 1.0;
  // At 30 frames per second, frame 1 is at 33,333 and frame 30 at exactly 1,000,000; fractions are
  // cut off.
  const auto value =
      static_cast<std::int64_t>(static_cast<double>(frameCount_) / rate * static_cast<double>(kTestSignalTimescale));
  if (!loggedFirstFrame_) {
    loggedFirstFrame_ = true;
    // Read before the move below empties `buffer`. The count includes the ring's reference and
    // this local one.
    logger_->info("First frame produced: pts={}/{} bufRefcount~{}", value, kTestSignalTimescale, buffer.use_count());
  }
  // Takes the count before it is raised, so the first frame is number 0.
  core::CapturedVideoFrame frame{std::move(buffer), platform::MediaTime(value, kTestSignalTimescale), frameCount_};
  ++frameCount_;
  return frame;
}

// Reports the configured values, whether or not the source is running.
std::optional<core::VideoSourceInfo> TestSignalSource::sourceInfo() const {
  core::VideoSourceInfo info;
  info.width = width_;
  info.height = height_;
  info.frameRate = frameRate_;
  info.pixelFormat = pixelFormat_;
  return info;
}

// Returns interleaved 32-bit floats as raw bytes in the machine's byte order: 480 frames of 2
// channels make 960 floats, or 3840 bytes. The phase starts at zero on each call, so two results
// join smoothly only if the first holds whole periods, such as 48 frames of 1000 Hz at 48,000 Hz.
std::vector<std::uint8_t> TestSignalSource::sineTone(std::int64_t frameCount, double sampleRate,
                                                     std::int64_t channelCount, double frequency, float amplitude) {
  // Must precede the casts to size_t, which would turn a negative count into a huge one.
  if (frameCount <= 0 || channelCount <= 0) return {};
  std::vector<float> samples(static_cast<std::size_t>(frameCount) * static_cast<std::size_t>(channelCount));
  const double phaseStep = frequency * (2.0 * std::numbers::pi) / sampleRate;
  auto out = samples.begin();
  for (std::int64_t i = 0; i < frameCount; ++i) {
    const float sample = static_cast<float>(std::sin(phaseStep * static_cast<double>(i))) * amplitude;
    // fill_n returns the position after what it wrote, so `out` moves on by one frame each time.
    out = std::fill_n(out, channelCount, sample);
  }
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

}  // namespace qel::capture
