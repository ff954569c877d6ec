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
}

}  // namespace qel::capture
