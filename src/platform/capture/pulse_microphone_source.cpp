/*
 * Records from the sound server and hands 20 ms blocks of float samples to a handler. open()
 * checks the settings and connects before it builds a source, so a source holds an open stream
 * from the start. start() runs a thread that reads that stream and calls the handler on the same
 * thread. stop() joins the thread, so it must not be called from the handler.
 */
#include "platform/capture/pulse_microphone_source.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <vector>

namespace qel::platform::capture {

struct PulseMicrophoneSource::Stream {
  pa_simple* handle = nullptr;
  ~Stream() {
    if (handle) pa_simple_free(handle);
  }
};

std::expected<std::unique_ptr<PulseMicrophoneSource>, std::string> PulseMicrophoneSource::open(
    const AudioCaptureSettings& settings) {
  if (settings.channels < 1 || settings.channels > 2 || settings.sampleRate < 8000 || settings.sampleRate > 192000) {
    return std::unexpected("a microphone takes 1 or 2 channels at 8 to 192 kHz");
  }
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32NE;
  spec.rate = static_cast<std::uint32_t>(settings.sampleRate);
  spec.channels = static_cast<std::uint8_t>(settings.channels);
  // Small fragments: a call's sound is worth little once late.
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  // 20 ms in bytes, at 4 bytes a float sample: 48000 Hz in stereo gives 960 * 2 * 4 = 7680.
  attributes.fragsize = static_cast<std::uint32_t>(settings.sampleRate / 50 * settings.channels * 4);
  int error = 0;
  auto stream = std::make_unique<Stream>();
  stream->handle = pa_simple_new(nullptr, "QEL Player", PA_STREAM_RECORD,
                                 settings.device.empty() ? nullptr : settings.device.c_str(), "call microphone",
                                 &spec, nullptr, &attributes, &error);
  if (!stream->handle) return std::unexpected(std::string("no microphone: ") + pa_strerror(error));
  auto source = std::unique_ptr<PulseMicrophoneSource>(new PulseMicrophoneSource(settings, std::move(stream)));
  source->description_ = settings.device.empty() ? "the sound server's default input" : settings.device;
  return source;
}

PulseMicrophoneSource::PulseMicrophoneSource(AudioCaptureSettings settings, std::unique_ptr<Stream> stream)
    : settings_(settings), stream_(std::move(stream)) {}

PulseMicrophoneSource::~PulseMicrophoneSource() { stop(); }

void PulseMicrophoneSource::start(Handler handler) {
  stop();
  const auto settings = settings_;
  // The thread keeps the bare handle, which holds because the destructor's stop() joins the thread
  // before stream_ frees it.
  pa_simple* handle = stream_->handle;
  thread_ = std::jthread([handle, settings, handler = std::move(handler)](std::stop_token stop) {
    const auto frames = static_cast<std::size_t>(settings.sampleRate / 50);
    while (!stop.stop_requested()) {
      CapturedSound sound;
      sound.channels = settings.channels;
      sound.sampleRate = settings.sampleRate;
      // One block for all channels. The read fills it whole or fails, so the handler gets no
      // partial block.
      sound.samples.resize(frames * static_cast<std::size_t>(settings.channels));
      int error = 0;
      // Blocks for one block's time at most: stop() waits no longer.
      if (pa_simple_read(handle, sound.samples.data(), sound.samples.size() * sizeof(float), &error) < 0) return;
      // Taken once the read returns, so it marks the end of the block rather than its first
      // sample.
      sound.captureTime = MonotonicClock::now();
      handler(std::move(sound));
    }
  });
}

void PulseMicrophoneSource::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  thread_ = {};
  // The stream stays connected between runs: sound left unread is dropped so that a later start()
  // does not begin with it. The join comes first, so no read is under way.
  int error = 0;
  (void)pa_simple_flush(stream_->handle, &error);
}

}  // namespace qel::platform::capture
