/*
 * Turns pixel buffers and float audio into NDI frames and hands them to the runtime through the
 * manager's function table. A video frame gets its rate and timecode, is sorted by pixel format
 * into one of four routes, has its geometry checked, and is then sent from the source memory or
 * from a repacked copy. The routes share one rule: pixels given to an asynchronous send are
 * released only after a later video send, or a null one, has returned. Methods ending in Locked
 * expect the caller to hold the lock. The manager must have loaded the runtime before start, since
 * nothing here loads it.
 */
#include "capture/qel_ndi_sender.hpp"

#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include "capture/ndi_log.hpp"
#include "capture/qel_ndi_color_info_xml.hpp"
#include "capture/qel_ndi_manager.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::capture {

namespace {

using platform::fourCC;

constexpr std::int64_t kMaximumInt32 = std::numeric_limits<std::int32_t>::max();

// The route decides who owns the pixels during a send: uyvy and rgb send the source buffer itself,
// biplanar8 a temporary copy, p216 one of the sender's own two buffers.
enum class FormatPath : std::uint8_t { uyvy, biplanar8, rgb, p216, unsupported };

FormatPath formatPath(platform::FourCharCode format) {
  switch (format) {
    case fourCC("2vuy"): return FormatPath::uyvy;
    case fourCC("420v"):
    case fourCC("420f"):
    case fourCC("422v"):
    case fourCC("422f"):
    case fourCC("444v"):
    case fourCC("444f"): return FormatPath::biplanar8;
    case fourCC("BGRA"):
    case fourCC("RGBA"): return FormatPath::rgb;
    case fourCC("x420"):
    case fourCC("x422"):
    case fourCC("x444"):
    case fourCC("xf20"):
    case fourCC("xf22"):
    case fourCC("xf44"): return FormatPath::p216;
    default: return FormatPath::unsupported;
  }
}

// True for the formats with one Cb/Cr pair per pixel. The others on the biplanar routes have one
// pair per two pixels, which is already the 4:2:2 layout sent, so only these need their chroma
// averaged across.
bool hasFullChroma(platform::FourCharCode format) {
  return format == fourCC("444v") || format == fourCC("444f") || format == fourCC("x444") || format == fourCC("xf44");
}

// 100-nanosecond units, halves away from zero; anything the runtime cannot
// take as a timecode asks it to synthesise one.
std::int64_t ndiTimecode(const platform::MediaTime& timestamp) {
  if (!timestamp.isValid() || timestamp.isIndefinite()) return platform::kNDITimecodeSynthesize;
  const auto converted = timestamp.converted(10'000'000);
  // A failed conversion and a negative time both fall back to synthesis, so callers have no error
  // to handle. Half a second becomes 5,000,000.
  if (!converted || converted->value < 0) return platform::kNDITimecodeSynthesize;
  return converted->value;
}

// The chroma row that serves output row `row`: half as many chroma rows
// (4:2:0) serve two output rows each.
int chromaRowFor(int row, int outputHeight, int chromaHeight) {
  const int chromaRow = chromaHeight < outputHeight ? row / 2 : row;
  // The clamp covers odd heights: with 5 output rows and 2 chroma rows, row 4 asks for chroma row
  // 2 and gets row 1. The chroma height must be above zero, which biplanarPlanesFit has checked by
  // then.
  return chromaRow < chromaHeight ? chromaRow : chromaHeight - 1;
}

// Copies the bytes because a row address need not be aligned for 16-bit access, and reading
// through a cast pointer would break the language's aliasing rules.
std::uint16_t load16(const std::uint8_t* bytes) {
  std::uint16_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

void store16(std::uint8_t* bytes, std::uint16_t value) { std::memcpy(bytes, &value, sizeof value); }

// The geometry both biplanar paths check before reading: `lumaBytesPerSample`
// and `chromaBytesPerPair` are 1 and 2 for 8-bit pictures, 2 and 4 for
// 10-bit ones.
bool biplanarPlanesFit(const platform::PixelBuffer& buffer, int width, int height, int chromaPairs,
                       std::size_t lumaBytesPerSample, std::size_t chromaBytesPerPair) {
  // The plane count is tested first because the later tests ask for plane 1.
  if (buffer.planeCount() < 2 || width <= 0 || height < 1) return false;
  if (buffer.baseAddress(0) == nullptr || buffer.baseAddress(1) == nullptr) return false;
  // Rows may be longer than needed, never shorter. An 8-bit 4:2:0 picture 1920 wide needs 1920
  // luma bytes and 960 pairs of 2 bytes; a 10-bit 4:4:4 one needs 3840 and 1920 pairs of 4, so
  // 7680. Any chroma height above zero will do, as chromaRowFor clamps to it.
  return buffer.planeHeight(0) >= height && buffer.bytesPerRow(0) >= lumaBytesPerSample * std::size_t(width) &&
         buffer.planeHeight(1) > 0 && buffer.planeWidth(1) >= chromaPairs &&
         buffer.bytesPerRow(1) >= chromaBytesPerPair * std::size_t(chromaPairs);
}

}  // namespace

// The constructor is public only so that make_shared can call it; Key is the private type that
// marks it as meant for this method.
std::shared_ptr<QELNDISender> QELNDISender::create(std::string name, bool clockVideo, bool clockAudio) {
  return std::make_shared<QELNDISender>(Key{}, std::move(name), clockVideo, clockAudio);
}

QELNDISender::QELNDISender(Key, std::string name, bool clockVideo, bool clockAudio)
    : sourceName_(std::move(name)), clockVideo_(clockVideo), clockAudio_(clockAudio) {}

QELNDISender::~QELNDISender() {
  const std::lock_guard lock(lock_);
  stopLocked();
}

// Starting twice is harmless: an existing instance is kept. A failed creation leaves sender_ null,
// so a later call tries again.
std::expected<void, BridgeError> QELNDISender::start() {
  const std::lock_guard lock(lock_);
  if (sender_ != nullptr) return {};
  const auto* table = QELNDIManager::currentFunctionTable();
  if (table == nullptr) return std::unexpected(BridgeError{"QELNDISender", -1, "NDI runtime not loaded"});
  const platform::NDISendCreateSettings settings{
      .name = sourceName_.c_str(), .groups = nullptr, .clockVideo = clockVideo_, .clockAudio = clockAudio_};
  sender_ = table->sendCreate(&settings);
  if (sender_ == nullptr) return std::unexpected(BridgeError{"QELNDISender", -2, "Failed to create NDI sender"});
  ndiLogger()->info("[NDI Sender] Started: {}", sourceName_);
  return {};
}

void QELNDISender::stop() {
  const std::lock_guard lock(lock_);
  stopLocked();
}

// Shared by stop and the destructor. The order matters: flush, release the pending frame, then
// destroy, because the flush needs a live instance and the pixels must outlast the runtime's
// reading.
void QELNDISender::stopLocked() {
  const auto* table = QELNDIManager::currentFunctionTable();
  if (sender_ != nullptr && table != nullptr) {
    // A null frame returns once the runtime has let go of the last
    // asynchronous one.
    table->sendSendVideoAsyncV2(sender_, nullptr);
    releasePendingFrameLocked();
    table->sendDestroy(sender_);
    sender_ = nullptr;
    ndiLogger()->info("[NDI Sender] Stopped: {}", sourceName_);
  }
  // Comes after the flush because the last asynchronous frame may have been a P216 one that points
  // into these buffers.
  freeP216BuffersLocked();
}

void QELNDISender::releasePendingFrameLocked() {
  pendingPixelBuffer_.reset();
  pendingMetadata_.reset();
}

// Zero capacity makes the next P216 frame allocate both buffers again.
void QELNDISender::freeP216BuffersLocked() {
  for (auto& buffer : p216Buffers_) buffer.bytes.reset();
  p216BufferCapacity_ = 0;
  p216ActiveIndex_ = 0;
}

bool QELNDISender::isSending() const {
  const std::lock_guard lock(lock_);
  return sender_ != nullptr;
}

// The lock covers the read alone. A later stop destroys the instance, so the handle must not be
// used beyond that.
platform::NDISendInstance QELNDISender::sender() const {
  const std::lock_guard lock(lock_);
  return sender_;
}

std::int32_t QELNDISender::connectionCount() const {
  const std::lock_guard lock(lock_);
  const auto* table = QELNDIManager::currentFunctionTable();
  if (sender_ == nullptr || table == nullptr) return 0;
  // The zero timeout asks for the present count at once; waiting here would hold the lock and
  // block video and audio sends.
  return table->sendGetNoConnections(sender_, 0);
}

void QELNDISender::sendVideoFrame(const std::shared_ptr<platform::PixelBuffer>& pixelBuffer,
                                  platform::MediaTime timestamp, double frameRate,
                                  std::optional<std::string_view> metadata) {
  // Out-of-range rates become 0, which the record turns into 30/1.
  const double thousandths = frameRate * 1000.0;
  // The bounds are tested before the cast because converting an out-of-range double to an integer
  // is undefined; NaN fails both comparisons and gives 0. A rate of 12.5 is sent as 12500/1000,
  // and 0.0005 gives 0. No lock is taken here, as the overload called below takes it.
  const auto numerator = thousandths >= 1.0 && thousandths < double(kMaximumInt32) + 1.0
                             ? static_cast<std::int32_t>(thousandths)
                             : 0;
  sendVideoFrame(pixelBuffer, timestamp, numerator, 1000, metadata);
}

void QELNDISender::sendVideoFrame(const std::shared_ptr<platform::PixelBuffer>& pixelBuffer,
                                  platform::MediaTime timestamp, std::int32_t frameRateNumerator,
                                  std::int32_t frameRateDenominator, std::optional<std::string_view> metadata,
                                  std::int32_t frameFormat) {
  const std::lock_guard lock(lock_);
  const auto* table = QELNDIManager::currentFunctionTable();
  if (pixelBuffer == nullptr || sender_ == nullptr || table == nullptr) return;

  platform::NDIVideoFrameV2 frame;
  // Both parts are replaced together: a numerator of 0 over 1000 becomes 30/1, not 30/1000.
  const bool rateUsable = frameRateNumerator >= 1 && frameRateDenominator >= 1;
  frame.frameRateNumerator = rateUsable ? frameRateNumerator : 30;
  frame.frameRateDenominator = rateUsable ? frameRateDenominator : 1;
  frame.frameFormat = frameFormat == 1 ? platform::kNDIFrameFormatInterleaved : platform::kNDIFrameFormatProgressive;
  frame.timecode = ndiTimecode(timestamp);

  const platform::FourCharCode format = pixelBuffer->pixelFormat();
  const FormatPath path = formatPath(format);
  if (path == FormatPath::unsupported) {
    ndiLogger()->warn("[NDI Sender] Rejecting unsupported CV pixel format: 0x{:08X}", format);
    return;
  }
  const int width = pixelBuffer->width();
  // 4:2:2 shares chroma between two pixels, so an odd last column is dropped: 1921 becomes 1920.
  // Widths from 2^30 up become 0, which the routes using this value reject; below that, two bytes
  // per pixel still fit a signed 32-bit stride. The RGB route has no shared chroma and reads the
  // full width itself.
  const int evenWidth = width >= (1 << 30) ? 0 : (width & ~1);
  const int height = pixelBuffer->height();
  if (height < 1) return;
  // The runtime takes a C string, and a string_view does not promise a terminating zero, so the
  // text is copied into a string.
  const auto text = metadata ? std::optional<std::string>(std::string(*metadata)) : std::nullopt;

  switch (path) {
    case FormatPath::uyvy: sendUYVYLocked(*table, frame, pixelBuffer, evenWidth, height, text); break;
    case FormatPath::rgb:
      sendRGBLocked(*table, frame, pixelBuffer,
                    format == fourCC("BGRA") ? platform::kNDIFourCCBGRA : platform::kNDIFourCCRGBA, text);
      break;
    case FormatPath::biplanar8: sendBiplanar8Locked(*table, frame, *pixelBuffer, evenWidth, height, text); break;
    case FormatPath::p216: sendP216Locked(*table, frame, *pixelBuffer, evenWidth, height, text); break;
    case FormatPath::unsupported: break;
  }
}

void QELNDISender::sendAsyncLocked(const platform::NDIFunctionTable& table, platform::NDIVideoFrameV2& frame,
                                   std::shared_ptr<platform::PixelBuffer> source,
                                   const std::optional<std::string>& metadata) {
  // The runtime may read the pixels and the metadata until the next video
  // send returns: both stay with the sender until then.
  std::optional<std::string> metadataBytes = metadata;
  frame.metadata = metadataBytes ? metadataBytes->c_str() : nullptr;
  table.sendSendVideoAsyncV2(sender_, &frame);
  // The previous frame is let go only after the send above has returned, since until then the
  // runtime may still be reading its pixels. The new source then takes its place; it is null for
  // P216, whose pixels the sender owns.
  releasePendingFrameLocked();
  pendingPixelBuffer_ = std::move(source);
  pendingMetadata_ = std::move(metadataBytes);
}

void QELNDISender::sendUYVYLocked(const platform::NDIFunctionTable& table, platform::NDIVideoFrameV2 frame,
                                  const std::shared_ptr<platform::PixelBuffer>& buffer, int width, int height,
                                  const std::optional<std::string>& metadata) {
  const std::size_t bytesPerRow = buffer->bytesPerRow(0);
  // The stride is passed on as it is, padding included, so it must fit a signed 32-bit value and
  // hold two bytes per pixel: at least 3840 for a width of 1920.
  if (width <= 0 || bytesPerRow >= (std::size_t{1} << 31) || bytesPerRow < 2 * std::size_t(width)) return;
  if (buffer->baseAddress(0) == nullptr) return;
  frame.width = width;
  frame.height = height;
  frame.fourCC = platform::kNDIFourCCUYVY;
  frame.data = buffer->baseAddress(0);
  frame.lineStrideInBytes = static_cast<std::int32_t>(bytesPerRow);
  sendAsyncLocked(table, frame, buffer, metadata);
}

void QELNDISender::sendRGBLocked(const platform::NDIFunctionTable& table, platform::NDIVideoFrameV2 frame,
                                 const std::shared_ptr<platform::PixelBuffer>& buffer, std::uint32_t fourCC,
                                 const std::optional<std::string>& metadata) {
  const std::int64_t width = buffer->width();
  const std::int64_t height = buffer->height();
  const std::size_t bytesPerRow = buffer->bytesPerRow(0);
  // The width limit keeps four bytes per pixel within 32 bits: 4 * (2^29 - 1) is 2^31 - 4.
  if (width < 1 || width > (std::int64_t{1} << 29) - 1 || height < 1 || height > kMaximumInt32) return;
  if (bytesPerRow < 4 * std::size_t(width) || bytesPerRow >= (std::size_t{1} << 31)) return;
  if (buffer->baseAddress(0) == nullptr) return;
  frame.width = static_cast<std::int32_t>(width);
  frame.height = static_cast<std::int32_t>(height);
  frame.fourCC = fourCC;
  frame.data = buffer->baseAddress(0);
  frame.lineStrideInBytes = static_cast<std::int32_t>(bytesPerRow);
  // RGB goes out as limited range whatever the element said.
  sendAsyncLocked(table, frame, buffer, QELNDIColorInfoApplyingRange(metadata, false));
}

// Interleaves luma and chroma into UYVY, in the byte order Cb, Y, Cr, Y for two pixels. The
// picture is freed on return, which is why it goes through the synchronous send.
void QELNDISender::sendBiplanar8Locked(const platform::NDIFunctionTable& table, platform::NDIVideoFrameV2 frame,
                                       const platform::PixelBuffer& buffer, int width, int height,
                                       std::optional<std::string> metadata) {
  const bool fullChroma = hasFullChroma(buffer.pixelFormat());
  const int chromaPairs = fullChroma ? width : width / 2;
  if (!biplanarPlanesFit(buffer, width, height, chromaPairs, 1, 2)) return;
  const std::size_t rowBytes = 2 * std::size_t(width);
  std::unique_ptr<std::uint8_t[]> packed(new (std::nothrow) std::uint8_t[rowBytes * std::size_t(height)]);
  if (packed == nullptr) return;

  const int chromaHeight = buffer.planeHeight(1);
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* luma = buffer.baseAddress(0) + std::size_t(row) * buffer.bytesPerRow(0);
    const std::uint8_t* chroma =
        buffer.baseAddress(1) + std::size_t(chromaRowFor(row, height, chromaHeight)) * buffer.bytesPerRow(1);
    std::uint8_t* out = packed.get() + std::size_t(row) * rowBytes;
    for (int pair = 0; pair < width / 2; ++pair) {
      const std::size_t k = std::size_t(pair);
      if (fullChroma) {
        // Averages the Cb of two neighbouring pixels, rounding halves up: 100 and 103 give (203 +
        // 1) / 2 = 102. The Cb samples sit at offsets 0 and 2 of each four chroma bytes, the Cr
        // samples at 1 and 3.
        out[4 * k] = static_cast<std::uint8_t>((chroma[4 * k] + chroma[4 * k + 2] + 1) / 2);
        out[4 * k + 2] = static_cast<std::uint8_t>((chroma[4 * k + 1] + chroma[4 * k + 3] + 1) / 2);
      } else {
        out[4 * k] = chroma[2 * k];
        out[4 * k + 2] = chroma[2 * k + 1];
      }
      out[4 * k + 1] = luma[2 * k];
      out[4 * k + 3] = luma[2 * k + 1];
    }
  }
  // Only the 4:4:4 formats have their range rewritten, with true for 444f and false for 444v;
  // metadata of the other formats goes out unchanged.
  if (fullChroma) metadata = QELNDIColorInfoApplyingRange(metadata, buffer.pixelFormat() == fourCC("444f"));

  frame.width = width;
  frame.height = height;
  frame.fourCC = platform::kNDIFourCCUYVY;
  frame.data = packed.get();
  frame.lineStrideInBytes = static_cast<std::int32_t>(rowBytes);
  frame.metadata = metadata ? metadata->c_str() : nullptr;
  table.sendSendVideoV2(sender_, &frame);
  // The synchronous send is also a video send, so once it returns the runtime is done with any
  // earlier asynchronous frame.
  releasePendingFrameLocked();
}

void QELNDISender::sendP216Locked(const platform::NDIFunctionTable& table, platform::NDIVideoFrameV2 frame,
                                  const platform::PixelBuffer& buffer, int width, int height,
                                  const std::optional<std::string>& metadata) {
  const bool fullChroma = hasFullChroma(buffer.pixelFormat());
  const int chromaPairs = fullChroma ? width : width / 2;
  if (!biplanarPlanesFit(buffer, width, height, chromaPairs, 2, 4)) return;
  const std::size_t rowBytes = 2 * std::size_t(width);
  const std::size_t planeBytes = rowBytes * std::size_t(height);
  // P216 is a 16-bit luma plane followed by an equally large plane of Cb/Cr pairs. At 1920x1080 a
  // row is 3840 bytes, a plane 4,147,200 and the frame 8,294,400.
  const std::uint64_t frameBytes = 2 * std::uint64_t(planeBytes);

  // The buffers only grow here: a smaller picture reuses them, and stop frees them.
  if (p216BufferCapacity_ < frameBytes) {
    // The runtime may still read either buffer: wait for it before they go.
    table.sendSendVideoAsyncV2(sender_, nullptr);
    releasePendingFrameLocked();
    freeP216BuffersLocked();
    bool allocated = true;
    for (auto& slot : p216Buffers_) {
      slot.bytes.reset(new (std::nothrow) std::uint8_t[frameBytes]);
      allocated = allocated && slot.bytes != nullptr;
    }
    // The capacity speaks for both buffers, so if either allocation fails both are dropped, the
    // frame is skipped and the next one tries again.
    p216BufferCapacity_ = allocated ? frameBytes : 0;
    if (!allocated) {
      freeP216BuffersLocked();
      return;
    }
  }
  // The runtime may still be reading the frame sent last, so this one is written into the other
  // buffer. Two are enough, because the send of that last frame returned only when the one before
  // it was finished with.
  std::uint8_t* destination = p216Buffers_[p216ActiveIndex_].bytes.get();
  p216ActiveIndex_ = 1 - p216ActiveIndex_;

  const std::size_t lumaBytesPerRow = buffer.bytesPerRow(0);
  // Without row padding the whole plane is one block; otherwise each row is copied alone so that
  // the output stays tightly packed.
  if (lumaBytesPerRow == rowBytes) {
    std::memcpy(destination, buffer.baseAddress(0), planeBytes);
  } else {
    for (int row = 0; row < height; ++row) {
      std::memcpy(destination + std::size_t(row) * rowBytes, buffer.baseAddress(0) + std::size_t(row) * lumaBytesPerRow,
                  rowBytes);
    }
  }
  // The chroma plane follows this picture's luma directly, whatever the buffer's capacity, because
  // the frame carries one data pointer and one stride for both planes.
  std::uint8_t* chromaOut = destination + planeBytes;
  const int chromaHeight = buffer.planeHeight(1);
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* chroma =
        buffer.baseAddress(1) + std::size_t(chromaRowFor(row, height, chromaHeight)) * buffer.bytesPerRow(1);
    std::uint8_t* out = chromaOut + std::size_t(row) * rowBytes;
    if (!fullChroma) {
      // Half-width chroma has width / 2 pairs of 4 bytes, exactly one output row, so no repacking
      // is needed.
      std::memcpy(out, chroma, rowBytes);
      continue;
    }
    for (int pair = 0; pair < width / 2; ++pair) {
      const std::size_t k = std::size_t(pair);
      // Eight bytes hold the Cb, Cr, Cb, Cr of two pixels. The sum is made in unsigned because it
      // can pass 16 bits: two samples of 65535 add up to 131071 with the rounding, and halve back
      // to 65535.
      const unsigned cb = (unsigned(load16(chroma + 8 * k)) + load16(chroma + 8 * k + 4) + 1) / 2;
      const unsigned cr = (unsigned(load16(chroma + 8 * k + 2)) + load16(chroma + 8 * k + 6) + 1) / 2;
      store16(out + 4 * k, static_cast<std::uint16_t>(cb));
      store16(out + 4 * k + 2, static_cast<std::uint16_t>(cr));
    }
  }
  frame.width = width;
  frame.height = height;
  frame.fourCC = platform::kNDIFourCCP216;
  frame.data = destination;
  frame.lineStrideInBytes = static_cast<std::int32_t>(rowBytes);
  sendAsyncLocked(table, frame, nullptr, metadata);
}

void QELNDISender::sendAudioSamplesInterleaved(const float* samples, std::int32_t sampleCount,
                                               std::int32_t channelCount, std::int32_t sampleRate,
                                               platform::MediaTime timestamp) {
  const std::lock_guard lock(lock_);
  const auto* table = QELNDIManager::currentFunctionTable();
  if (sampleCount < 1 || samples == nullptr || sender_ == nullptr || table == nullptr) return;
  // With a count below 1 the samples are read as two channels, so the caller's array must then
  // hold 2 * sampleCount floats.
  const std::int64_t channels = channelCount >= 1 ? channelCount : 2;
  // The runtime takes the channel stride, and we the planar size, as 32-bit
  // byte counts.
  const std::int64_t totalBytes = channels * std::int64_t(sampleCount) * 4;
  if (totalBytes > kMaximumInt32) return;
  std::unique_ptr<float[]> planar(new (std::nothrow) float[std::size_t(channels) * std::size_t(sampleCount)]);
  if (planar == nullptr) return;
  const auto frames = std::size_t(sampleCount);
  const auto channelStep = std::size_t(channels);
  for (std::size_t channel = 0; channel < channelStep; ++channel) {
    // Regroups L0 R0 L1 R1 as L0 L1 R0 R1. With 2 channels of 1024 frames, frame 5 of channel 1
    // moves from index 11 to index 1029.
    for (std::size_t s = 0; s < frames; ++s) planar[channel * frames + s] = samples[s * channelStep + channel];
  }
  platform::NDIAudioFrameV2 frame;
  frame.sampleRate = sampleRate;
  frame.channels = static_cast<std::int32_t>(channels);
  frame.samples = sampleCount;
  frame.timecode = ndiTimecode(timestamp);
  frame.data = planar.get();
  // Bytes from one channel's start to the next, 4096 for 1024 frames. It cannot overflow, as the
  // total for all channels was checked above.
  frame.channelStrideInBytes = sampleCount * 4;
  frame.metadata = nullptr;
  frame.timestamp = 0;
  table->sendSendAudioV2(sender_, &frame);
}

}  // namespace qel::capture
