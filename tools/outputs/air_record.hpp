// What went on air on a simulated card, written to a folder for a developer
// or a test to read back:
//   frames.bin          the packed frames as the card took them, one after
//                       another, rowBytes × height bytes each
//   frames.jsonl        one line a frame: display time, duration, time
//                       scale, completion result, offset in frames.bin and
//                       the RP188 timecode ("timecode", "dropFrame")
//   audio.s32           the audio on air: interleaved 32-bit samples
//   audio.jsonl         one line a block: stream time and sample frames
//   statistics.json     the output's counters and the picture's layout
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "capture/decklink_output_device.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"

namespace qel::tools::outputs {

struct AirRecordLayout {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t rowBytes = 0;
  std::uint32_t pixelFormat = 0;
  std::int64_t channels = 0;
  std::int32_t frameRateNumerator = 0;
  std::int32_t frameRateDenominator = 0;
};

std::expected<void, std::string> writeAirRecord(const std::filesystem::path& folder,
                                                const platform::decklink::SimulatedDeckLink& card,
                                                const AirRecordLayout& layout,
                                                const capture::DeckLinkOutputStatistics& statistics);

}  // namespace qel::tools::outputs
