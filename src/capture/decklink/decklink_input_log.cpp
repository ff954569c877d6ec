/*
 * Keeps the input side's logger and its single set of counts as function-local statics. Each is
 * made on the first call, and C++ runs that initialisation once even when several threads arrive
 * together.
 */
#include "capture/decklink/decklink_input_log.hpp"

#include "platform/runtime/log.hpp"

namespace qel::capture {

const std::shared_ptr<spdlog::logger>& deckLinkInputLogger() {
  static const std::shared_ptr<spdlog::logger> log = platform::logger("qel.capture.decklink");
  return log;
}

DeckLinkInputLogCounts& deckLinkInputLogCounts() {
  static DeckLinkInputLogCounts counts;
  return counts;
}

// Each count is stored separately, so a thread logging meanwhile can see some reset and others
// not. A count added to the struct needs a line here too, or it carries over between tests.
void resetDeckLinkInputLogCounts() {
  auto& counts = deckLinkInputLogCounts();
  counts.pixelBufferChecks = 0;
  counts.rawByteFrames = 0;
  counts.timecodes = 0;
  counts.incompleteMastering = false;
  counts.noGpuConverter = false;
  counts.rgbConversions = 0;
  counts.apiConversionFailures = 0;
  counts.apiConversions = 0;
  counts.sinkVideoFrames = 0;
  counts.sinkAudioPackets = 0;
  counts.sinkBoth = 0;
  counts.handledFrames = 0;
  counts.handledPixelFormat = 0;
  counts.framesSincePixelFormatChange = 0;
  counts.handledAudioPackets = 0;
  counts.audioWithoutDelegate = false;
  counts.gpuConversionNotices = 0;
  counts.previewDrawFrames = 0;
  counts.previewUpdates = 0;
  counts.previewSetFrames = 0;
  counts.previewRenders = 0;
}

}  // namespace qel::capture
