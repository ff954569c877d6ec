// Audio capture from the sound server: its sources, the default ones, and
// record streams of a chosen sample format on one source. The capture
// sources of the sending side stand on this interface; the real backend is
// PulseAudio (libpulse, also served by PipeWire's pulse service), and a fake
// delivers what a server never does (planar and multi-buffer blocks, odd
// rates, zero channels).
//
// Threads: blocks and the end report arrive on the backend's own thread
// (the PulseAudio main loop's); once AudioRecordStream::stop() has returned,
// or the stream object is gone, neither is called again. stop() must not be
// called from inside a block or end handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qel::platform::audio {

// Format flags as a capture block describes its samples.
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 0x1;
inline constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 0x4;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 0x20;

struct AudioStreamDescription {
  double sampleRate = 0;  // Hz
  std::uint32_t formatFlags = 0;
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;

  bool isFloat() const { return (formatFlags & kAudioFormatFlagIsFloat) != 0; }
  bool isInterleaved() const { return (formatFlags & kAudioFormatFlagIsNonInterleaved) == 0; }
  friend bool operator==(const AudioStreamDescription&, const AudioStreamDescription&) = default;
};

// One buffer of a block: `channelCount` channels of samples, interleaved
// within the buffer. `data` may be null (a buffer that carries nothing).
struct AudioCaptureBuffer {
  std::uint32_t channelCount = 0;
  const std::uint8_t* data = nullptr;
  std::size_t byteSize = 0;
};

// One delivered block; its buffers are valid only during the handler call.
struct AudioCaptureBlock {
  std::optional<AudioStreamDescription> description;
  std::span<const AudioCaptureBuffer> buffers;
  std::int64_t sampleCount = 0;  // frames as reported; 0 when not reported
  // Frames captured on this stream before this block, when known: the
  // block's time at the stream's rate.
  std::optional<double> sampleTime;
};

// A capture device of the server.
struct AudioCaptureDevice {
  std::uint32_t index = 0;  // the server's own index
  std::string name;         // the server's name, stable across restarts
  std::string description;  // for people; empty when the server has none
  // Channels of each of the device's input streams (one stream on a server).
  std::vector<std::uint32_t> streamChannelCounts;
  AudioStreamDescription format;  // the device's own sample format
  bool isMonitor = false;         // the monitor of an output
};

struct AudioServerDefaults {
  std::string defaultSourceName;  // empty when the server names none
  std::string defaultSinkName;
};

// The status of a query or record on a device the server does not have
// (PulseAudio's "no such entity").
inline constexpr int kAudioCaptureNoSuchDevice = 5;

// A server's failure: its error number and its text.
struct AudioCaptureError {
  int status = 0;
  std::string message;
};

struct AudioRecordRequest {
  std::string sourceName;  // a device name, or "@DEFAULT_MONITOR@"
  AudioStreamDescription format;
  std::string streamName;  // shown by the server's tools
};

struct AudioRecordHandlers {
  std::function<void(const AudioCaptureBlock&)> block;
  // The stream ended on its own (the server went away, the source was
  // removed); called at most once, never after stop().
  std::function<void(const std::string& reason)> ended;
};

class AudioRecordStream {
 public:
  virtual ~AudioRecordStream() = default;
  // Ends the stream; after it returns no handler runs again.
  virtual void stop() = 0;
};

class AudioCaptureBackend {
 public:
  virtual ~AudioCaptureBackend() = default;

  virtual std::expected<std::vector<AudioCaptureDevice>, AudioCaptureError> devices() = 0;
  virtual std::expected<AudioServerDefaults, AudioCaptureError> defaults() = 0;
  virtual std::expected<std::unique_ptr<AudioRecordStream>, AudioCaptureError> record(AudioRecordRequest request,
                                                                                      AudioRecordHandlers handlers) = 0;
};

// The process's PulseAudio backend, connected on first use to the server
// libpulse finds (PULSE_SERVER, else the user's own); never spawns one.
std::shared_ptr<AudioCaptureBackend> sharedPulseCaptureBackend();

// A backend on the server at `server` (libpulse's server string; empty:
// libpulse's own choice).
std::shared_ptr<AudioCaptureBackend> makePulseCaptureBackend(const std::string& server);

}  // namespace qel::platform::audio
