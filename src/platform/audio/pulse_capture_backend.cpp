// The capture backend on PulseAudio: one threaded main loop and one context
// per backend, connected on first use (and again after the server went away);
// each record stream is a pa_stream whose read callback hands out the bytes
// it peeks, in place. Every call into libpulse holds the main loop's lock;
// the callbacks run on the main loop's thread with that lock held, which is
// what lets stop() promise that no handler runs once it has returned.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "platform/audio/audio_capture_backend.hpp"

namespace qel::platform::audio {
namespace {

// Holds the main loop's lock, unless the caller is the main loop's thread
// itself, which already holds it.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop)
      : loop_(loop && !pa_threaded_mainloop_in_thread(loop) ? loop : nullptr) {
    if (loop_) pa_threaded_mainloop_lock(loop_);
  }
  ~LoopLock() {
    if (loop_) pa_threaded_mainloop_unlock(loop_);
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

std::optional<pa_sample_format_t> sampleFormatFor(const AudioStreamDescription& format) {
  if (format.isFloat()) {
    if (format.bitsPerChannel == 32) return PA_SAMPLE_FLOAT32NE;
    return std::nullopt;
  }
  switch (format.bitsPerChannel) {
    case 8: return PA_SAMPLE_U8;
    case 16: return PA_SAMPLE_S16NE;
    case 24: return PA_SAMPLE_S24NE;
    case 32: return PA_SAMPLE_S32NE;
    default: return std::nullopt;
  }
}

// A server source's sample format as a capture device describes it. Formats
// without a plain linear description (the 24-in-32 and companded ones) are
// described, and so recorded, as their nearest linear one; the server
// converts.
AudioStreamDescription describe(const pa_sample_spec& spec) {
  AudioStreamDescription format;
  format.sampleRate = spec.rate;
  format.channelsPerFrame = spec.channels;
  switch (spec.format) {
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      format.formatFlags = kAudioFormatFlagIsFloat;
      format.bitsPerChannel = 32;
      break;
    case PA_SAMPLE_U8: format.bitsPerChannel = 8; break;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      format.formatFlags = kAudioFormatFlagIsSignedInteger;
      format.bitsPerChannel = 24;
      break;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      format.formatFlags = kAudioFormatFlagIsSignedInteger;
      format.bitsPerChannel = 32;
      break;
    default:
      format.formatFlags = kAudioFormatFlagIsSignedInteger;
      format.bitsPerChannel = 16;
      break;
  }
  return format;
}

AudioCaptureError errorFrom(int status) { return {status, pa_strerror(status)}; }

class PulseCaptureBackend;

class PulseRecordStream final : public AudioRecordStream {
 public:
  PulseRecordStream(std::shared_ptr<PulseCaptureBackend> backend, pa_threaded_mainloop* loop,
                    AudioRecordHandlers handlers, AudioStreamDescription format)
      : backend_(std::move(backend)), loop_(loop), handlers_(std::move(handlers)), format_(format) {}
  ~PulseRecordStream() override { stop(); }

  // Connects with the main loop's lock held; waits until the server answers.
  std::optional<AudioCaptureError> connect(pa_context* context, const AudioRecordRequest& request,
                                           pa_sample_spec spec) {
    stream_ = pa_stream_new(context, request.streamName.c_str(), &spec, nullptr);
    if (!stream_) return errorFrom(pa_context_errno(context));
    frameBytes_ = pa_frame_size(&spec);
    pa_stream_set_state_callback(stream_, &PulseRecordStream::onState, this);
    pa_stream_set_read_callback(stream_, &PulseRecordStream::onRead, this);
    // Fragments of 20 ms: capture is pulled by a pipeline that encodes in
    // blocks of that order, and smaller ones only cost wake-ups.
    pa_buffer_attr attributes{};
    attributes.maxlength = std::numeric_limits<std::uint32_t>::max();
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
    // A named device is recorded or nothing: never moved to another one.
    if (!request.sourceName.starts_with('@')) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, request.sourceName.c_str(), &attributes, flags) < 0) {
      return errorFrom(pa_context_errno(context));
    }
    for (;;) {
      const auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) return errorFrom(pa_context_errno(context));
      pa_threaded_mainloop_wait(loop_);
    }
    ready_ = true;
    return std::nullopt;
  }

  void stop() override {
    LoopLock lock(loop_);
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (ready_) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

 private:
  static void onState(pa_stream* stream, void* data) {
    auto* self = static_cast<PulseRecordStream*>(data);
    pa_threaded_mainloop_signal(self->loop_, 0);
    const auto state = pa_stream_get_state(stream);
    if (!self->ready_ || self->endReported_) return;
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
    self->endReported_ = true;
    if (self->handlers_.ended) self->handlers_.ended(pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
  }

  static void onRead(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<PulseRecordStream*>(data);
    while (pa_stream_readable_size(stream) > 0) {
      const void* bytes = nullptr;
      std::size_t length = 0;
      if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) return;
      if (bytes) self->deliver(static_cast<const std::uint8_t*>(bytes), length);
      // A hole is time that passed without data: it still counts.
      self->framesSoFar_ += static_cast<std::int64_t>(length / self->frameBytes_);
      pa_stream_drop(stream);
    }
  }

  void deliver(const std::uint8_t* bytes, std::size_t length) {
    if (!handlers_.block) return;
    const AudioCaptureBuffer buffer{format_.channelsPerFrame, bytes, length};
    AudioCaptureBlock block;
    block.description = format_;
    block.buffers = std::span(&buffer, 1);
    block.sampleCount = static_cast<std::int64_t>(length / frameBytes_);
    block.sampleTime = static_cast<double>(framesSoFar_);
    handlers_.block(block);
  }

  std::shared_ptr<PulseCaptureBackend> backend_;  // keeps the main loop alive
  pa_threaded_mainloop* loop_;
  // All below: under the main loop's lock.
  AudioRecordHandlers handlers_;
  AudioStreamDescription format_;
  pa_stream* stream_ = nullptr;
  std::size_t frameBytes_ = 1;
  std::int64_t framesSoFar_ = 0;
  bool ready_ = false;
  bool endReported_ = false;
};

class PulseCaptureBackend final : public AudioCaptureBackend, public std::enable_shared_from_this<PulseCaptureBackend> {
 public:
  explicit PulseCaptureBackend(std::string server) : server_(std::move(server)) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ && pa_threaded_mainloop_start(loop_) >= 0) loopRunning_ = true;
  }

  ~PulseCaptureBackend() override {
    if (loopRunning_) pa_threaded_mainloop_stop(loop_);
    dropContext();
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  std::expected<std::vector<AudioCaptureDevice>, AudioCaptureError> devices() override {
    LoopLock lock(loop_);
    if (auto failed = connect()) return std::unexpected(*failed);
    Listing listing{loop_, {}};
    if (auto failed = await(pa_context_get_source_info_list(context_, &PulseCaptureBackend::onSource, &listing))) {
      return std::unexpected(*failed);
    }
    return std::move(listing.devices);
  }

  std::expected<AudioServerDefaults, AudioCaptureError> defaults() override {
    LoopLock lock(loop_);
    if (auto failed = connect()) return std::unexpected(*failed);
    ServerAnswer answer{loop_, {}};
    if (auto failed = await(pa_context_get_server_info(context_, &PulseCaptureBackend::onServer, &answer))) {
      return std::unexpected(*failed);
    }
    return answer.defaults;
  }

  std::expected<std::unique_ptr<AudioRecordStream>, AudioCaptureError> record(AudioRecordRequest request,
                                                                              AudioRecordHandlers handlers) override {
    const auto sampleFormat = sampleFormatFor(request.format);
    const double rate = request.format.sampleRate;
    if (!sampleFormat || request.format.channelsPerFrame == 0 || request.format.channelsPerFrame > PA_CHANNELS_MAX ||
        !(rate >= 1) || rate > PA_RATE_MAX) {
      return std::unexpected(errorFrom(PA_ERR_NOTSUPPORTED));
    }
    pa_sample_spec spec{};
    spec.format = *sampleFormat;
    spec.rate = static_cast<std::uint32_t>(rate);
    spec.channels = static_cast<std::uint8_t>(request.format.channelsPerFrame);
    auto format = request.format;
    format.sampleRate = spec.rate;
    format.formatFlags &= ~kAudioFormatFlagIsNonInterleaved;

    auto stream = std::make_unique<PulseRecordStream>(shared_from_this(), loop_, std::move(handlers), format);
    LoopLock lock(loop_);
    if (auto failed = connect()) return std::unexpected(*failed);
    if (auto failed = stream->connect(context_, request, spec)) return std::unexpected(*failed);
    return std::unique_ptr<AudioRecordStream>(std::move(stream));
  }

 private:
  struct Listing {
    pa_threaded_mainloop* loop;
    std::vector<AudioCaptureDevice> devices;
  };
  struct ServerAnswer {
    pa_threaded_mainloop* loop;
    AudioServerDefaults defaults;
  };

  static void onContextState(pa_context*, void* data) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(data), 0);
  }

  static void onSource(pa_context*, const pa_source_info* info, int last, void* data) {
    auto* listing = static_cast<Listing*>(data);
    if (last != 0 || !info) {
      pa_threaded_mainloop_signal(listing->loop, 0);
      return;
    }
    AudioCaptureDevice device;
    device.index = info->index;
    device.name = info->name ? info->name : "";
    device.description = info->description ? info->description : "";
    device.streamChannelCounts = {info->channel_map.channels};
    device.format = describe(info->sample_spec);
    device.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
    listing->devices.push_back(std::move(device));
  }

  static void onServer(pa_context*, const pa_server_info* info, void* data) {
    auto* answer = static_cast<ServerAnswer*>(data);
    if (info) {
      answer->defaults.defaultSourceName = info->default_source_name ? info->default_source_name : "";
      answer->defaults.defaultSinkName = info->default_sink_name ? info->default_sink_name : "";
    }
    pa_threaded_mainloop_signal(answer->loop, 0);
  }

  // With the main loop's lock held: a ready context, made anew when the last
  // one failed.
  std::optional<AudioCaptureError> connect() {
    if (!loopRunning_) return errorFrom(PA_ERR_INTERNAL);
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return std::nullopt;
    dropContext();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "QEL capture");
    if (!context_) return errorFrom(PA_ERR_INTERNAL);
    pa_context_set_state_callback(context_, &PulseCaptureBackend::onContextState, loop_);
    // No autospawn: a missing server is an answer, not something to start.
    if (pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) <
        0) {
      return errorFrom(pa_context_errno(context_));
    }
    for (;;) {
      const auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return std::nullopt;
      if (!PA_CONTEXT_IS_GOOD(state)) return errorFrom(pa_context_errno(context_));
      pa_threaded_mainloop_wait(loop_);
    }
  }

  std::optional<AudioCaptureError> await(pa_operation* operation) {
    if (!operation) return errorFrom(pa_context_errno(context_));
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) break;
      pa_threaded_mainloop_wait(loop_);
    }
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    if (!done) return errorFrom(pa_context_errno(context_));
    return std::nullopt;
  }

  void dropContext() {
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  std::string server_;
  pa_threaded_mainloop* loop_ = nullptr;
  bool loopRunning_ = false;
  pa_context* context_ = nullptr;  // under the main loop's lock
};

}  // namespace

std::shared_ptr<AudioCaptureBackend> makePulseCaptureBackend(const std::string& server) {
  return std::make_shared<PulseCaptureBackend>(server);
}

std::shared_ptr<AudioCaptureBackend> sharedPulseCaptureBackend() {
  static const auto backend = makePulseCaptureBackend("");
  return backend;
}

}  // namespace qel::platform::audio
