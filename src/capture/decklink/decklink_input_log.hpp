// The log of the DeckLink input side: the capture module's DeckLink logger
// ("qel.capture.decklink"), with the bracketed prefixes the input's lines
// have always carried, and the process-wide counts that rate-limit its
// per-frame lines.
//
// The counts are plain atomics: a lost race only changes which frame gets
// logged. Tests that check a once-per-process line reset them first.
#pragma once

#include <atomic>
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
};

DeckLinkInputLogCounts& deckLinkInputLogCounts();
// Every count back to its start, for tests.
void resetDeckLinkInputLogCounts();

}  // namespace qel::capture
