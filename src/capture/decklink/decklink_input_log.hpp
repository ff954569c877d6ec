// The log of the DeckLink input side: the capture module's DeckLink logger
// ("qel.capture.decklink"), with the bracketed prefixes the input's lines
// have always carried, and the process-wide counts that rate-limit its
// per-frame lines.
//
// The counts are plain atomics: a lost race only changes which frame gets
// logged. Tests that check a once-per-process line reset them first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace spdlog {
class logger;
}

namespace qel::capture {

const std::shared_ptr<spdlog::logger>& deckLinkInputLogger();

struct DeckLinkInputLogCounts {
  std::atomic<int> pixelBufferChecks{0};
  std::atomic<int> rawByteFrames{0};
  std::atomic<int> timecodes{0};
  std::atomic<bool> incompleteMastering{false};
  std::atomic<bool> noGpuConverter{false};
  std::atomic<int> rgbConversions{0};
  std::atomic<int> apiConversionFailures{0};
  std::atomic<int> apiConversions{0};
  // The input bridge: what its sink saw (video frames, audio packets,
  // callbacks carrying both), the frames its handler delivered with the
  // last pixel format and the frames since that format began, audio
  // packets, the missing-delegate notice, and GPU conversion notices.
  std::atomic<int> sinkVideoFrames{0};
  std::atomic<int> sinkAudioPackets{0};
  std::atomic<int> sinkBoth{0};
  std::atomic<int> handledFrames{0};
  std::atomic<std::uint32_t> handledPixelFormat{0};
  std::atomic<int> framesSincePixelFormatChange{0};
  std::atomic<int> handledAudioPackets{0};
  std::atomic<bool> audioWithoutDelegate{false};
  std::atomic<int> gpuConversionNotices{0};
  // The GPU preview: frames the card drew, frames it was given, frames set
  // by the application, draws.
  std::atomic<int> previewDrawFrames{0};
  std::atomic<int> previewUpdates{0};
  std::atomic<int> previewSetFrames{0};
  std::atomic<int> previewRenders{0};
};

DeckLinkInputLogCounts& deckLinkInputLogCounts();
// Every count back to its start, for tests.
void resetDeckLinkInputLogCounts();

}  // namespace qel::capture
