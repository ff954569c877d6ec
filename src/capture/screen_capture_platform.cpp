/*
 * Supplies what the X11 capture port needs from outside: a function that resizes pictures and a
 * factory that opens a sound recording. 'BGRA' pictures go straight through the shared GPU
 * processor, while 'l10r' ones are unpacked to half floats, scaled, and packed again on the CPU.
 * Recorded blocks are flattened into one byte array, stamped with a time counted in samples, and
 * handed to the caller's function. Both pieces are plugged into one port shared by the process.
 */
#include "capture/screen_capture_platform.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "codecs/gpu_frame_processor.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::capture {

namespace screen = platform::screen;

namespace {

using platform::fourCC;

// Rebuilds the value from the bits of an IEEE half. 0x3C00 has exponent 15 and mantissa 0, so it
// becomes 1024 * 2^(15 - 25) = 1.0.
float halfToFloat(std::uint16_t half) {
  const std::uint32_t sign = (half >> 15) & 1, exponent = (half >> 10) & 0x1F, mantissa = half & 0x3FF;
  float value;
  if (exponent == 0) {
    value = std::ldexp(static_cast<float>(mantissa), -24);
  } else if (exponent == 31) {
    value = mantissa ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  } else {
    value = std::ldexp(static_cast<float>(mantissa | 0x400), static_cast<int>(exponent) - 25);
  }
  return sign ? -value : value;
}

std::uint32_t tenBits(float value) {
  // Written as a negation so that NaN ends up here with zero and negatives, before lround() could
  // see it.
  if (!(value > 0)) return 0;
  // Values above 1, infinity included, are capped at 1023; 0.5 gives 511.5, which rounds up to
  // 512.
  return static_cast<std::uint32_t>(std::lround(std::min(value, 1.0F) * 1023.0F));
}

// 'RGhA' (as the processor unpacks 'l10r') back into 'l10r'.
std::shared_ptr<platform::PixelBuffer> packRgb10(const platform::PixelBuffer& halves) {
  auto made = platform::PixelBuffer::create(fourCC("l10r"), halves.width(), halves.height());
  if (!made) return nullptr;
  auto& output = **made;
  for (int y = 0; y < halves.height(); ++y) {
    const auto* from = halves.row(0, y).data();
    auto* to = output.row(0, y).data();
    for (int x = 0; x < halves.width(); ++x) {
      std::uint16_t rgba[4];
      std::memcpy(rgba, from + 8 * static_cast<std::size_t>(x), 8);
      // Red sits in bits 20 to 29, green in 10 to 19, blue in 0 to 9, and the top two bits are
      // set. The fourth half is not used, so source alpha is lost; pure red packs to 0xFFF00000.
      const std::uint32_t word = 0xC000'0000U | (tenBits(halfToFloat(rgba[0])) << 20) |
                                 (tenBits(halfToFloat(rgba[1])) << 10) | tenBits(halfToFloat(rgba[2]));
      std::memcpy(to + 4 * static_cast<std::size_t>(x), &word, 4);
    }
  }
  halves.attachments().propagateTo(output.attachments());
  return std::move(*made);
}

// Owns the recording. stream_ is kept after stop(), so the destructor stops it again, and the
// stream has to accept a second call.
class MonitorTap final : public screen::SystemAudioTap {
 public:
  explicit MonitorTap(std::unique_ptr<platform::audio::AudioRecordStream> stream) : stream_(std::move(stream)) {}
  ~MonitorTap() override { stop(); }
  void stop() override {
    if (stream_) stream_->stop();
  }

 private:
  std::unique_ptr<platform::audio::AudioRecordStream> stream_;
};

// Expresses the time as a sample count over the rate: sample 96000 at 48000 Hz is 96000/48000, or
// 2 seconds. The bounds keep both conversions in range and turn NaN away; a fractional rate is cut
// to its whole part.
platform::MediaTime tapBlockTime(const std::optional<double>& sampleTime, double rate) {
  if (!sampleTime || !std::isfinite(*sampleTime) || std::fabs(*sampleTime) >= 9.2e18) return {};
  if (!(rate >= 1) || rate > std::numeric_limits<std::int32_t>::max()) return {};
  return {std::llround(*sampleTime), static_cast<std::int32_t>(rate)};
}

}  // namespace

screen::FrameScaler screenFrameScaler() {
  return [](const std::shared_ptr<platform::PixelBuffer>& picture, int width,
            int height) -> std::shared_ptr<platform::PixelBuffer> {
    if (!picture) return nullptr;
    auto& processor = codecs::GpuFrameProcessor::shared();
    if (picture->pixelFormat() == fourCC("BGRA")) return processor.scale(picture, width, height);
    if (picture->pixelFormat() != fourCC("l10r")) return nullptr;
    // The processor scales 10-bit RGB as half floats.
    const auto halves = processor.unpackRGB10(picture);
    if (!halves) return nullptr;
    const auto scaled = processor.scale(halves, width, height);
    return scaled ? packRgb10(*scaled) : nullptr;
  };
}

screen::SystemAudioTapFactory systemAudioTapFactory(std::shared_ptr<platform::audio::AudioCaptureBackend> backend) {
  return [backend](std::int64_t sampleRate, std::int64_t channelCount,
                   std::function<void(const screen::StreamSample&)> deliver)
             -> std::expected<std::unique_ptr<screen::SystemAudioTap>, screen::StreamError> {
    platform::audio::AudioRecordRequest request;
    request.sourceName = "@DEFAULT_MONITOR@";
    request.streamName = "screen capture audio";
    request.format.sampleRate = static_cast<double>(sampleRate);
    // Clamped before narrowing, so a negative count becomes 0 and not a huge unsigned number.
    request.format.channelsPerFrame = static_cast<std::uint32_t>(std::clamp<std::int64_t>(channelCount, 0, 64));
    request.format.formatFlags = platform::audio::kAudioFormatFlagIsFloat;
    request.format.bitsPerChannel = 32;
    platform::audio::AudioRecordHandlers handlers;
    handlers.block = [deliver](const platform::audio::AudioCaptureBlock& block) {
      screen::StreamSample sample;
      std::vector<std::uint8_t> bytes;
      for (const auto& buffer : block.buffers) {
        if (buffer.byteSize == 0) continue;
        if (!buffer.data) return;  // a block that does not carry what it announces
        bytes.insert(bytes.end(), buffer.data, buffer.data + buffer.byteSize);
      }
      sample.audioData = std::move(bytes);
      if (block.description) {
        sample.audioFormat = screen::AudioSampleFormat{
            block.description->sampleRate, block.description->channelsPerFrame, block.description->isInterleaved()};
        sample.presentationTime = tapBlockTime(block.sampleTime, block.description->sampleRate);
      }
      deliver(sample);
    };
    auto stream = backend->record(std::move(request), std::move(handlers));
    if (!stream)
      return std::unexpected(screen::StreamError{"PulseAudio", stream.error().status, stream.error().message});
    return std::make_unique<MonitorTap>(std::move(*stream));
  };
}

std::shared_ptr<screen::ScreenCapturePort> defaultScreenCapturePort() {
  // Built on the first call and shared by later ones; C++ runs this initialisation once even when
  // threads race.
  static const auto port = screen::makeX11ScreenCapturePort(
      {"", screenFrameScaler(), systemAudioTapFactory(platform::audio::sharedPulseCaptureBackend())});
  return port;
}

}  // namespace qel::capture
