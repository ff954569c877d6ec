// The display-capture service a screen source stands on: permission, the
// displays that can be captured, and capture streams that deliver pictures
// (and, when asked, the machine's sound) to outputs added to them.
//
// The vocabulary is the one a display-capture service of a desktop system
// offers: shareable content, a content filter on one display, a stream
// configuration, outputs of type screen or audio, and a delegate told when
// the service ends a stream on its own. The X11 implementation reads the
// root window through shared memory; the scripted one delivers what a test
// hands it (HDR pictures included, which X never gives).
//
// Threads: port calls run on the caller's thread. A stream calls its outputs
// and its delegate on a thread of its own; once stopCapture() has returned
// neither is called again. stopCapture() must not be called from inside an
// output or delegate call.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/four_char_code.hpp"
#include "platform/media/media_time.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::platform::screen {

// A failure of the service, in its own words.
struct StreamError {
  std::string domain;
  std::int64_t code = 0;
  std::string message;

  const std::string& description() const { return message; }
  friend bool operator==(const StreamError&, const StreamError&) = default;
};

// One display that can be captured. Sizes are in points; x and y place it
// on the screen in pixels.
struct ContentDisplay {
  std::uint32_t displayID = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const ContentDisplay&, const ContentDisplay&) = default;
};

struct ContentApplication {
  std::string bundleIdentifier;
};

struct ShareableContent {
  std::vector<ContentDisplay> displays;
  std::vector<ContentApplication> applications;
};

struct DisplayPixelSize {
  std::int64_t pixelWidth = 0;
  std::int64_t pixelHeight = 0;
  friend bool operator==(const DisplayPixelSize&, const DisplayPixelSize&) = default;
};

// What a stream captures: one display, optionally without one application's
// windows. The content rectangle is in points.
struct ContentFilter {
  ContentDisplay display;
  std::optional<ContentApplication> excludedApplication;
  double contentWidth = 0;
  double contentHeight = 0;
  double pointPixelScale = 1;
};

enum class CaptureDynamicRange : std::int64_t { sdr = 0, hdrLocalDisplay = 1, hdrCanonicalDisplay = 2 };

struct StreamConfiguration {
  std::int64_t width = 0;  // delivered pixels
  std::int64_t height = 0;
  FourCharCode pixelFormat = fourCC("BGRA");
  std::string colorSpaceName;  // a kCGColorSpace* name
  MediaTime minimumFrameInterval{};
  bool showsCursor = true;
  std::int64_t queueDepth = 3;
  bool scalesToFit = false;
  bool capturesAudio = false;
  bool excludesCurrentProcessAudio = false;
  std::int64_t sampleRate = 48000;
  std::int64_t channelCount = 2;
  CaptureDynamicRange captureDynamicRange = CaptureDynamicRange::sdr;
};

enum class StreamOutputType : std::uint8_t { screen = 0, audio = 1, microphone = 2 };

// The per-frame facts of a picture sample; a status of 0 is a complete frame.
struct FrameInfo {
  std::optional<std::int64_t> status;
};
inline constexpr std::int64_t kFrameStatusComplete = 0;

struct AudioSampleFormat {
  double sampleRate = 0;
  std::uint32_t channelsPerFrame = 0;
  bool interleaved = true;
};

// One delivered sample: a picture (screen) or a block of sound (audio).
struct StreamSample {
  std::shared_ptr<PixelBuffer> imageBuffer;  // pictures only
  std::optional<std::vector<FrameInfo>> frameInfo;
  MediaTime presentationTime{};
  // Sound only: the bytes as captured (none: the sample carries no data),
  // and their format when known.
  std::optional<std::vector<std::uint8_t>> audioData;
  std::optional<AudioSampleFormat> audioFormat;
};

class CaptureStream;

class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void didOutputSample(CaptureStream& stream, const StreamSample& sample, StreamOutputType type) = 0;
};

class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  // The service ended the stream on its own; no sample follows.
  virtual void didStopWithError(CaptureStream& stream, const StreamError& error) = 0;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual std::expected<void, StreamError> addOutput(std::shared_ptr<StreamOutput> output, StreamOutputType type) = 0;
  virtual std::expected<void, StreamError> removeOutput(const std::shared_ptr<StreamOutput>& output,
                                                        StreamOutputType type) = 0;
  virtual std::expected<void, StreamError> startCapture() = 0;
  virtual std::expected<void, StreamError> stopCapture() = 0;
};

class ScreenCapturePort {
 public:
  virtual ~ScreenCapturePort() = default;

  // Whether the screen may be read; never prompts.
  virtual bool preflightAccess() = 0;
  // May prompt; true when granted.
  virtual bool requestAccess() = 0;
  // Shows the system's privacy settings where screen reading is granted.
  virtual void openPrivacySettings() = 0;

  virtual std::expected<ShareableContent, StreamError> shareableContent() = 0;
  virtual bool isDisplayActive(std::uint32_t displayID) = 0;
  virtual std::uint32_t mainDisplayID() = 0;
  virtual bool isMainDisplay(std::uint32_t displayID) { return displayID == mainDisplayID(); }
  // The pixel size of the display's current mode; none without a mode.
  virtual std::optional<DisplayPixelSize> currentMode(std::uint32_t displayID) = 0;
  // The display's own pixel size; zeros when unknown.
  virtual DisplayPixelSize displayPixelSize(std::uint32_t displayID) = 0;
  // This application's identifier among the content's applications.
  virtual std::optional<std::string> ownBundleIdentifier() = 0;
  // Whether a filter can leave an application's windows out of the picture.
  virtual bool canExcludeApplications() = 0;

  virtual ContentFilter makeFilter(const ContentDisplay& display,
                                   std::optional<ContentApplication> excludedApplication) = 0;
  // The service's HDR streaming preset (canonical display format); none
  // when it has no HDR presets.
  virtual std::optional<StreamConfiguration> hdrStreamingPreset() = 0;

  // The delegate is held weakly.
  virtual std::expected<std::shared_ptr<CaptureStream>, StreamError> makeStream(
      const ContentFilter& filter, const StreamConfiguration& configuration,
      std::weak_ptr<StreamDelegate> delegate) = 0;
};

}  // namespace qel::platform::screen
