/*
 * Hands out numbered programme pictures, each drawn afresh when the capture loop asks for it.
 * start() makes the buffer pool and fixes the clock's origin; captureFrame() then settles which
 * frame is due, draws it as three 8-bit planes and packs those into a two-plane buffer. Size,
 * format, pool and next frame number are shared under one lock, so a reformat() or skipTo() takes
 * hold between two pictures and never inside one. Nothing is captured until start() has succeeded,
 * nor after stop().
 */
#include "programme_video_source.hpp"

#include <algorithm>
#include <cstring>

#include "frame_pattern.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_pool.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::publish {
namespace {

constexpr std::string_view kProgrammeVideoDomain = "ProgrammeVideoSource";

const platform::PixelFormatInfo* drawableFormat(platform::FourCharCode code) {
  const auto* info = platform::pixelFormatInfo(code);
  // packPlanes() writes luma to plane 0 and interleaved Cb and Cr to plane 1, so any other plane
  // count has to be turned away here.
  if (info == nullptr || info->isRGB || info->planeCount != 2) return nullptr;
  if (info->storage != platform::SampleStorage::uint8 && info->storage != platform::SampleStorage::high10In16)
    return nullptr;
  return info;
}

// How many luma samples one chroma sample spans, across and down.
struct ChromaStep {
  int across = 1;
  int down = 1;
};
ChromaStep chromaStep(platform::PixelChroma chroma) {
  switch (chroma) {
    case platform::PixelChroma::yuv420: return {2, 2};
    case platform::PixelChroma::yuv422: return {2, 1};
    default: return {1, 1};
  }
}

// The patches in the chroma geometry of the picture's own format (the
// pattern library lays them out for 4:2:0 only).
void drawProgrammePatches(const std::array<PlaneView, 3>& planes, int width, int height, ChromaStep step) {
  const auto layout = patchLayout(width, height);
  if (!layout) return;
  const auto fill = [](const PlaneView& plane, int left, int right, int top, int bottom, std::uint8_t value) {
    // The clamp keeps a patch inside its plane. One that begins beyond the edge ends up with left
    // >= right and is skipped, since a negative width cast to size_t would become a huge count.
    right = std::min(right, plane.width);
    bottom = std::min(bottom, plane.height);
    for (int y = top; y < bottom; ++y)
      if (left < right)
        std::memset(plane.data + static_cast<std::ptrdiff_t>(y) * plane.stride + left, value,
                    static_cast<std::size_t>(right - left));
  };
  const auto& patches = programmePatches();
  for (std::size_t i = 0; i < patches.size(); ++i) {
    const int left = static_cast<int>(i) * layout->width;
    const int right = left + layout->width;
    const int top = layout->top;
    const int bottom = layout->top + layout->height;
    fill(planes[0], left, right, top, bottom, patches[i].y);
    // Both edges are divided, not the width, so neighbours meet without a gap even when a patch is
    // an odd number of samples wide: at width 5 in 4:2:0, luma edges 0, 5, 10 become chroma edges
    // 0, 2, 5.
    fill(planes[1], left / step.across, right / step.across, top / step.down, bottom / step.down, patches[i].cb);
    fill(planes[2], left / step.across, right / step.across, top / step.down, bottom / step.down, patches[i].cr);
  }
}

void putSample(std::uint8_t* at, std::uint8_t code, bool tenBit) {
  if (tenBit) {
    // Times four takes an 8-bit code to its 10-bit equivalent: 16 becomes 64, 235 becomes 940, and
    // 255 becomes 1020, which still fits.
    platform::storeHigh10(at, static_cast<std::uint16_t>(code << 2));
  } else {
    *at = code;
  }
}

// Packs the 8-bit planes into the buffer: luma as it is, Cb and Cr
// interleaved in the second plane, scaled for a 10-bit buffer.
void packPlanes(const std::array<PlaneView, 3>& planes, platform::PixelBuffer& buffer) {
  const bool tenBit = buffer.formatInfo().storage == platform::SampleStorage::high10In16;
  const std::size_t sampleBytes = tenBit ? 2 : 1;
  // Row by row, because the buffer's rows may be padded while the scratch planes are tightly
  // packed.
  for (int y = 0; y < planes[0].height; ++y) {
    const std::uint8_t* from = planes[0].data + static_cast<std::ptrdiff_t>(y) * planes[0].stride;
    std::uint8_t* to = buffer.row(0, y).data();
    if (!tenBit) {
      std::memcpy(to, from, static_cast<std::size_t>(planes[0].width));
      continue;
    }
    for (int x = 0; x < planes[0].width; ++x) putSample(to + 2 * static_cast<std::size_t>(x), from[x], true);
  }
  for (int y = 0; y < planes[1].height; ++y) {
    const std::uint8_t* cb = planes[1].data + static_cast<std::ptrdiff_t>(y) * planes[1].stride;
    const std::uint8_t* cr = planes[2].data + static_cast<std::ptrdiff_t>(y) * planes[2].stride;
    std::uint8_t* to = buffer.row(1, y).data();
    // Each step writes one Cb and Cr pair: two bytes in an 8-bit buffer, four in a 10-bit one,
    // where Cr starts at byte 2.
    for (int x = 0; x < planes[1].width; ++x) {
      putSample(to, cb[x], tenBit);
      putSample(to + sampleBytes, cr[x], tenBit);
      to += 2 * sampleBytes;
    }
  }
}

bool isHDRTransfer(core::VTTransferFunction transfer) {
  return transfer == core::VTTransferFunction::pq || transfer == core::VTTransferFunction::hlg;
}

// The buffers for pictures of `format` and size; errors as start()'s.
std::expected<std::shared_ptr<platform::PixelBufferPool>, core::SourceError> makePool(platform::FourCharCode format,
                                                                                      int width, int height,
                                                                                      std::size_t count) {
  if (drawableFormat(format) == nullptr) {
    return std::unexpected(core::SourceError{std::string(kProgrammeVideoDomain),
                                             ProgrammeVideoSource::unsupportedFormatCode,
                                             "Pixel format is not a bi-planar 8- or 10-bit Y'CbCr format"});
  }
  platform::PixelBufferPool::Configuration configuration;
  configuration.pixelFormat = format;
  configuration.width = width;
  configuration.height = height;
  configuration.maximumBufferCount = count;
  configuration.minimumBufferCount = 1;
  // packPlanes() overwrites every visible sample, so only the padding at the row ends needs a
  // defined value.
  configuration.fill = platform::PixelBufferFill::rowPaddingOnly;
  auto pool = platform::PixelBufferPool::create(configuration);
  if (!pool) {
    return std::unexpected(core::SourceError{std::string(kProgrammeVideoDomain),
                                             static_cast<std::int64_t>(pool.error()) + 1,
                                             "Failed to create the picture buffers"});
  }
  return std::move(*pool);
}

// The largest n with frameTimeMicroseconds(n) <= elapsed: frame n's time is
// floor(n × 10^6 × den / num), at most `elapsed` exactly when
// n × 10^6 × den < (elapsed + 1) × num.
std::uint64_t frameAtMicroseconds(const ProgrammeRate& rate, std::uint64_t elapsed) {
  const auto numerator = static_cast<std::uint64_t>(rate.numerator);
  const auto perFrame = 1'000'000ull * static_cast<std::uint64_t>(rate.denominator);
  // The - 1 turns the strict "less than" into a rounded-down division. At 25/1, elapsed 40000
  // gives 1000024 / 1000000 = 1, while 39999 gives 999999 / 1000000 = 0, so frame 1 begins exactly
  // at 40000.
  return ((elapsed + 1) * numerator - 1) / perFrame;
}

}  // namespace

// The configuration is only recorded here; a format that cannot be drawn is first refused when
// start() makes the pool.
ProgrammeVideoSource::ProgrammeVideoSource(ProgrammeRate rate, const core::VideoEncoderConfig& config,
                                           ProgrammePacing pacing, const platform::Clocks& clocks)
    : clock_(std::move(rate)),
      clocks_(clocks),
      pacing_(pacing),
      width_(static_cast<int>(config.width)),
      height_(static_cast<int>(config.height)),
      pixelFormat_(config.pixelFormat()),
      hdr_(isHDRTransfer(config.transferFunction)) {}

ProgrammeVideoSource::~ProgrammeVideoSource() = default;

std::string ProgrammeVideoSource::name() const { return std::string(kProgrammeVideoDomain); }

std::expected<void, core::SourceError> ProgrammeVideoSource::start() {
  const std::lock_guard lock(mutex_);
  // Made before any other state changes, so a failed start leaves the origin, the running flag and
  // the generation as they were.
  auto pool = makePool(pixelFormat_, width_, height_, poolSize);
  if (!pool) return std::unexpected(pool.error());
  pool_ = std::move(*pool);
  // Set once and kept through stop(), so frame times after a restart still count from the first
  // start.
  if (!origin_) origin_ = clocks_.monotonicNow();
  running_ = true;
  ++generation_;
  return {};
}

std::expected<void, core::SourceError> ProgrammeVideoSource::reformat(const core::VideoEncoderConfig& config) {
  const std::lock_guard lock(mutex_);
  const auto width = static_cast<int>(config.width);
  const auto height = static_cast<int>(config.height);
  const auto format = config.pixelFormat();
  // A stopped source has no pool to replace: the new format is just recorded, and the next start()
  // checks it. While running, the new pool must exist before the fields below change, or a failure
  // would leave size and pool in disagreement.
  if (running_) {
    auto pool = makePool(format, width, height, poolSize);
    if (!pool) return std::unexpected(pool.error());
    pool_ = std::move(*pool);
  }
  width_ = width;
  height_ = height;
  pixelFormat_ = format;
  hdr_ = isHDRTransfer(config.transferFunction);
  return {};
}

void ProgrammeVideoSource::skipTo(std::uint64_t frame) {
  const std::lock_guard lock(mutex_);
  // Only ever moves forward: with frame 120 next, skipTo(100) changes nothing, so no frame number
  // is handed out twice.
  nextFrame_ = std::max(nextFrame_, frame);
}

void ProgrammeVideoSource::stop() {
  {
    const std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
    // A waiting captureFrame() compares this count, not just running_, so it notices a stop even
    // if a start() follows before it gets the lock back.
    ++generation_;
    pool_.reset();
  }
  wake_.notify_all();
}

std::uint64_t ProgrammeVideoSource::nextFrame() const {
  const std::lock_guard lock(mutex_);
  return nextFrame_;
}

std::optional<core::CapturedVideoFrame> ProgrammeVideoSource::captureFrame() {
  std::unique_lock lock(mutex_);
  if (!running_) return std::nullopt;
  if (pacing_ == ProgrammePacing::realTime) {
    const auto due = *origin_ + std::chrono::microseconds(clock_.frameTimeMicroseconds(nextFrame_));
    const auto now = clocks_.monotonicNow();
    if (now < due) {
      // Wait for a frame due within one interval; a caller that comes
      // earlier than that hears that nothing is ready.
      const auto interval = std::chrono::microseconds(clock_.frameTimeMicroseconds(nextFrame_ + 1) -
                                                      clock_.frameTimeMicroseconds(nextFrame_));
      // At 25 frames a second the interval is 40 ms: a caller 100 ms early gets nothing at once,
      // one 30 ms early waits.
      if (due - now > interval) return std::nullopt;
      const auto generation = generation_;
      wake_.wait_for(lock, due - now, [&] { return generation_ != generation; });
      // The lock was released during the wait, so everything is tested again. The clock is too,
      // since clocks_ need not advance in step with the timer behind wait_for; if the frame is
      // still not due, the caller simply asks again.
      if (!running_ || generation_ != generation || clocks_.monotonicNow() < due) return std::nullopt;
    }
    // Catches up with the clock: at 25 frames a second, with frame 10 next and one second elapsed,
    // this picks frame 25 and leaves out 10 to 24. The max keeps the number from falling back.
    nextFrame_ = std::max(
        nextFrame_, frameAtMicroseconds(clock_.rate(), programmeElapsedMicroseconds(*origin_, clocks_.monotonicNow())));
  }
  const std::uint64_t frame = nextFrame_;
  auto buffer = drawFrame(frame);
  if (!buffer) return std::nullopt;
  // Counted only once the picture exists, so a failed buffer does not use up the number.
  ++nextFrame_;
  const auto& rate = clock_.rate();
  // Exact: the timescale is the rate's numerator.
  const platform::MediaTime time(static_cast<std::int64_t>(frame) * rate.denominator, rate.numerator);
  return core::CapturedVideoFrame{std::move(buffer), time, frame};
}

std::shared_ptr<platform::PixelBuffer> ProgrammeVideoSource::drawFrame(std::uint64_t frame) {
  // Needs a live pool, which captureFrame() ensures by testing running_ under the same lock. If
  // the pool gives no buffer, a separate one is made, and only when that fails too is there no
  // picture.
  auto drawn = pool_->createPixelBuffer();
  if (!drawn) drawn = platform::PixelBuffer::create(pixelFormat_, width_, height_);
  if (!drawn) return nullptr;
  auto& buffer = **drawn;
  const ChromaStep step = chromaStep(buffer.formatInfo().chroma);
  // Taken from the buffer itself, so the scratch planes match its chroma size for every
  // subsampling.
  const int chromaWidth = buffer.planeWidth(1);
  const int chromaHeight = buffer.planeHeight(1);
  scratch_[0].resize(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_));
  scratch_[1].resize(static_cast<std::size_t>(chromaWidth) * static_cast<std::size_t>(chromaHeight));
  scratch_[2].resize(scratch_[1].size());
  const std::array<PlaneView, 3> planes{
      PlaneView{scratch_[0].data(), width_, width_, height_},
      PlaneView{scratch_[1].data(), chromaWidth, chromaWidth, chromaHeight},
      PlaneView{scratch_[2].data(), chromaWidth, chromaWidth, chromaHeight},
  };
  const bool flash = clock_.isFlash(frame);
  drawPattern(planes, width_, 8, static_cast<std::uint32_t>(frame), false, flash);
  // Drawn after the pattern because the patches overwrite part of it, and left out of a flash
  // frame so that they do not cover the flash.
  if (!flash) drawProgrammePatches(planes, width_, height_, step);
  packPlanes(planes, buffer);
  return std::move(*drawn);
}

std::optional<core::VideoSourceInfo> ProgrammeVideoSource::sourceInfo() const {
  const std::lock_guard lock(mutex_);
  const auto* format = platform::pixelFormatInfo(pixelFormat_);
  core::VideoSourceInfo info;
  info.width = width_;
  info.height = height_;
  info.frameRate = clock_.rate().framesPerSecond();
  info.pixelFormat = pixelFormat_;
  info.isHDR = hdr_;
  // An unknown format leaves both bit depths at their defaults; this can be asked before start(),
  // when the format has not been checked yet.
  if (format != nullptr) {
    info.nativeBitDepth = format->bitDepth;
    info.storageBitDepth = format->bitDepth;
  }
  return info;
}

}  // namespace qel::publish
