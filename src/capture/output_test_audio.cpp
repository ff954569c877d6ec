#include "capture/output_test_audio.hpp"

namespace qel::capture {

std::string_view toWire(OutputTestAudio audio) {
  switch (audio) {
    case OutputTestAudio::off: return "Off";
    case OutputTestAudio::tone1k: return "1 kHz on all channels";
    case OutputTestAudio::channelID: return "Channel identification";
  }
  return "";
}

std::optional<OutputTestAudio> outputTestAudioFromWire(std::string_view text) {
  for (const auto audio : allOutputTestAudio) {
    if (toWire(audio) == text) return audio;
  }
  return std::nullopt;
}

}  // namespace qel::capture
