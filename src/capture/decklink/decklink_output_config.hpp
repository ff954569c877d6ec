// One DeckLink output session as its creator describes it. There are no
// defaults inside the type: every creator writes all thirteen members (with
// designated initialisers, so the compiler names any it left out).
#pragma once

#include <cstdint>
#include <optional>

#include "capture/decklink/decklink_embedded_timecode_mode.hpp"
#include "platform/audio/audio_channel_layout_descriptor.hpp"

namespace qel::capture {

// The channel layout of the source audio. The speaker engine's tags cover
// every layout the output mixes from, in the channel orders it expects.
using AudioChannelLayoutTag = platform::audio::AudioLayoutTag;

// `rec709` makes the GPU packers convert the picture to Rec.709 and marks
// SDR frames with the Rec.709 colourspace.
enum class DeckLinkOutputColorTransform : std::uint8_t { passthrough = 0, rec709 = 1 };

struct DeckLinkOutputConfig {
  // The card API's display-mode code; none starts in 1080p30 (logged as -1).
  std::optional<std::int64_t> displayModeValue;
  std::int32_t pixelFormat;  // a DeckLinkPixelFormat code
  bool enableAudio;          // open audio output when video starts
  std::int64_t audioSampleRate;  // Hz; must fit 32 bits
  std::int64_t audioChannelCount;
  // With a layout the output builds a down- or up-mix to the card's channels.
  std::optional<AudioChannelLayoutTag> sourceAudioLayout;
  // Opening audio tries [2], [8, 2] or [16, 8, 2] by the requested count;
  // without a layout any source count is routed discretely.
  bool allowStereoFallback;
  // Without a layout, sources above 8 channels go channel n to output n.
  bool allowDiscreteAudioRouting;
  // Starting on a card without HDR metadata support then fails.
  bool enableHDRMetadata;
  bool enableRec2020Output;
  std::int64_t videoOutputConnection;  // DeckLinkVideoConnection bits; 0 keeps the card's
  DeckLinkOutputColorTransform colorTransform;
  DeckLinkEmbeddedTimecodeMode embeddedTimecodeMode;

  friend bool operator==(const DeckLinkOutputConfig&, const DeckLinkOutputConfig&) = default;
};

}  // namespace qel::capture
