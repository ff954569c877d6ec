// The sound of the output test signal. Its wire text is also its menu text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qel::capture {

enum class OutputTestAudio : std::uint8_t { off, tone1k, channelID };

inline constexpr std::array<OutputTestAudio, 3> allOutputTestAudio{OutputTestAudio::off, OutputTestAudio::tone1k,
                                                                   OutputTestAudio::channelID};

// "Off", "1 kHz on all channels", "Channel identification".
std::string_view toWire(OutputTestAudio audio);
// Exact match of one of the three texts; nothing for anything else.
std::optional<OutputTestAudio> outputTestAudioFromWire(std::string_view text);

}  // namespace qel::capture
