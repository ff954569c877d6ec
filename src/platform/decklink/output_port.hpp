// The output side of the DeckLink port: display modes, frames and their
// buffers and metadata, and scheduled video and audio playback.
//
// Threads: the completion sink is called on the API's own thread, never
// while the caller of a scheduling call waits for it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/decklink/decklink_result.hpp"

namespace qel::platform::decklink {

// Getters that return a plain value have no way to report an error. GetName and GetFrameRate
// return a result instead, so check it before using what they fill in.
class DisplayMode {
 public:
  virtual ~DisplayMode() = default;
  virtual std::int64_t GetDisplayMode() = 0;
  virtual DeckLinkResult GetName(std::string& name) = 0;
  virtual std::int64_t GetWidth() = 0;
  virtual std::int64_t GetHeight() = 0;
  // The rate is timeScale divided by frameDuration: a duration of 1000 at a time scale of 25000 is
  // 25 frames/s. Two integers let a rate such as 30000/1001 stay exact.
  virtual DeckLinkResult GetFrameRate(std::int64_t& frameDuration, std::int64_t& timeScale) = 0;
  virtual std::uint32_t GetFieldDominance() = 0;
};

class DisplayModeIterator {
 public:
  virtual ~DisplayModeIterator() = default;
  // Call it until it returns something other than kResultOk. The simulator answers kResultFalse
  // with a null mode once the list is used up.
  virtual DeckLinkResult Next(std::shared_ptr<DisplayMode>& mode) = 0;
};

// Access to a frame's memory, bracketed by StartAccess and EndAccess with the same flags. The
// simulator gives out an address only between the two, so fetch it anew with GetBytes in each
// access.
class VideoBuffer {
 public:
  virtual ~VideoBuffer() = default;
  virtual DeckLinkResult StartAccess(std::uint32_t accessFlags) = 0;
  virtual DeckLinkResult EndAccess(std::uint32_t accessFlags) = 0;
  virtual DeckLinkResult GetBytes(void*& bytes) = 0;
};

class MetadataExtensions {
 public:
  virtual ~MetadataExtensions() = default;
  virtual DeckLinkResult SetInt(ItemId id, std::int64_t value) = 0;
  virtual DeckLinkResult SetFloat(ItemId id, double value) = 0;
};

class MutableVideoFrame {
 public:
  virtual ~MutableVideoFrame() = default;
  virtual std::int64_t GetWidth() = 0;
  virtual std::int64_t GetHeight() = 0;
  // Distance between the starts of two lines, padding included: step through the buffer by this,
  // not by width times pixel size.
  virtual std::int64_t GetRowBytes() = 0;
  virtual std::uint32_t GetPixelFormat() = 0;
  virtual std::uint32_t GetFlags() = 0;
  virtual DeckLinkResult SetFlags(std::uint32_t flags) = 0;
  // Clears the frame's timecode of that format.
  virtual DeckLinkResult SetTimecode(std::uint32_t format) = 0;
  virtual DeckLinkResult SetTimecodeFromComponents(std::uint32_t format, std::uint8_t hours, std::uint8_t minutes,
                                                   std::uint8_t seconds, std::uint8_t frames, std::uint32_t flags) = 0;
  // May be null, as may QueryMetadataExtensions; callers must test the pointer before use.
  virtual std::shared_ptr<VideoBuffer> QueryVideoBuffer() = 0;
  virtual std::shared_ptr<MetadataExtensions> QueryMetadataExtensions() = 0;
};

// Called on the API's own thread. Implementations are noexcept: nothing may
// unwind into the API.
class FrameCompletionSink {
 public:
  virtual ~FrameCompletionSink() = default;
  // Hands back the frame that was scheduled, with a result telling whether it completed, was late,
  // was dropped or was flushed.
  virtual DeckLinkResult ScheduledFrameCompleted(std::shared_ptr<MutableVideoFrame> frame,
                                                 std::uint32_t result) noexcept = 0;
  virtual DeckLinkResult ScheduledPlaybackHasStopped() noexcept = 0;
};

// Order matters here. Video output is enabled before frames are scheduled and playback is started;
// audio output is enabled before preroll begins, and in the simulator preroll must have ended
// before StartScheduledPlayback succeeds.
class Output {
 public:
  virtual ~Output() = default;

  virtual DeckLinkResult DoesSupportVideoMode(std::int64_t connection, std::int64_t requestedMode,
                                              std::uint32_t pixelFormat, std::uint32_t conversion, std::uint32_t flags,
                                              std::int64_t& actualMode, bool& supported) = 0;
  virtual DeckLinkResult GetDisplayModeIterator(std::shared_ptr<DisplayModeIterator>& iterator) = 0;
  virtual DeckLinkResult RowBytesForPixelFormat(std::uint32_t pixelFormat, std::int64_t width,
                                                std::int64_t& rowBytes) = 0;

  virtual DeckLinkResult EnableVideoOutput(std::int64_t displayMode, std::uint32_t flags) = 0;
  virtual DeckLinkResult DisableVideoOutput() = 0;
  virtual DeckLinkResult CreateVideoFrame(std::int64_t width, std::int64_t height, std::int64_t rowBytes,
                                          std::uint32_t pixelFormat, std::uint32_t flags,
                                          std::shared_ptr<MutableVideoFrame>& frame) = 0;
  virtual DeckLinkResult SetScheduledFrameCompletionCallback(std::shared_ptr<FrameCompletionSink> sink) = 0;
  // Times count in units of 1/timeScale seconds: a displayTime of 2000 with a duration of 1000 at
  // 25000 covers 80 to 120 ms of stream time.
  virtual DeckLinkResult ScheduleVideoFrame(std::shared_ptr<MutableVideoFrame> frame, std::int64_t displayTime,
                                            std::int64_t displayDuration, std::int64_t timeScale) = 0;
  virtual DeckLinkResult GetBufferedVideoFrameCount(std::uint32_t& count) = 0;
  virtual DeckLinkResult StartScheduledPlayback(std::int64_t startTime, std::int64_t timeScale, double speed) = 0;
  // `actualStopTime` may be null.
  virtual DeckLinkResult StopScheduledPlayback(std::int64_t stopTime, std::int64_t* actualStopTime,
                                               std::int64_t timeScale) = 0;
  virtual DeckLinkResult GetScheduledStreamTime(std::int64_t timeScale, std::int64_t& streamTime,
                                                double& playbackSpeed) = 0;

  // Audio: 32-bit signed integer samples, interleaved.
  virtual DeckLinkResult EnableAudioOutput(std::uint32_t sampleRate, std::uint32_t sampleType,
                                           std::uint32_t channelCount, std::uint32_t streamType) = 0;
  virtual DeckLinkResult DisableAudioOutput() = 0;
  virtual DeckLinkResult BeginAudioPreroll() = 0;
  virtual DeckLinkResult EndAudioPreroll() = 0;
  // May accept fewer sample frames than offered. sampleFramesWritten tells how many were taken,
  // and the caller has to offer the rest again. A sample frame is one sample for each channel.
  virtual DeckLinkResult ScheduleAudioSamples(const void* buffer, std::uint32_t sampleFrameCount,
                                              std::int64_t streamTime, std::int64_t timeScale,
                                              std::uint32_t& sampleFramesWritten) = 0;
  virtual DeckLinkResult FlushBufferedAudioSamples() = 0;
  virtual DeckLinkResult GetBufferedAudioSampleFrameCount(std::uint32_t& count) = 0;
};

}  // namespace qel::platform::decklink
