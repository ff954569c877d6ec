// The command line of qel_outputs: one command and its options, read
// strictly so that a typing mistake is a one-line error, never a default.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "capture/decklink/decklink_embedded_timecode_mode.hpp"
#include "capture/output_test_audio.hpp"
#include "capture/output_test_hdr.hpp"
#include "capture/output_test_pattern.hpp"

namespace qel::tools::outputs {

enum class Command : std::uint8_t { help, list, testSignal, selfcheck, ndiTest };

struct OutputsOptions {
  Command command = Command::help;
  bool simulated = false;
  std::string logLevel = "warn";

  // test-signal
  std::int64_t device = 0;
  std::string mode;
  capture::OutputTestPattern pattern = capture::OutputTestPattern::rp219;
  capture::OutputTestAudio audio = capture::OutputTestAudio::off;
  std::int64_t channels = 2;
  capture::OutputTestHDR hdr = capture::OutputTestHDR::sdr;
  bool overlay = false;
  std::int32_t pixelFormat = 0;  // 'v210' unless asked
  capture::DeckLinkEmbeddedTimecodeMode timecode = capture::DeckLinkEmbeddedTimecodeMode::rp188;
  std::optional<std::string> record;

  // test-signal and ndi-test; none: until SIGINT or SIGTERM.
  std::optional<std::int64_t> seconds;

  // ndi-test
  std::string sourceName = "QEL Outputs Test";
  std::int32_t width = 1920;
  std::int32_t height = 1080;
};

extern const char* const kOutputsUsage;

std::expected<OutputsOptions, std::string> parseOutputsOptions(const std::vector<std::string>& arguments);

}  // namespace qel::tools::outputs
