// A DeckLink output bridge over one simulated card, for the bridge's tests:
// the card's modes, small pictures, and the journal read back as
// "Call arguments" lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "capture/decklink/qel_decklink_device.hpp"
#include "capture/decklink/qel_decklink_output_device.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::capture::bridge_test {

namespace dl = platform::decklink;

inline constexpr std::uint32_t kV210 = dl::fourCC("v210");
inline constexpr std::uint32_t k2VUY = dl::fourCC("2vuy");
inline constexpr std::uint32_t kR210 = dl::fourCC("r210");

// Modes: code, frame duration / time scale, scan.
inline constexpr std::int64_t kMode25p = dl::fourCC("Hp25");    // 1000 / 25000
inline constexpr std::int64_t kMode5994p = dl::fourCC("Hp59");  // 1001 / 60000
inline constexpr std::int64_t kMode120p = dl::fourCC("H120");   // 1000 / 120000
inline constexpr std::int64_t kMode2997i = dl::fourCC("Hi59");  // 1001 / 30000, upper field first
inline constexpr std::int64_t kModeNoRate = dl::fourCC("Hbad");

inline constexpr dl::ItemId kItem444 = dl::fourCC("444o");
inline constexpr dl::ItemId kItemConnection = dl::fourCC("vocn");
inline constexpr dl::ItemId kItemLink = dl::fourCC("solc");

inline dl::SimulatedDeviceDescription bridgeCard() {
  dl::SimulatedDeviceDescription card;
  card.displayName = "Out";
  card.supportsHDRMetadata = true;
  card.modes = {
      {kMode25p, "1080p25", 1920, 1080, 1000, 25000, dl::kFieldDominanceProgressive},
      {kMode5994p, "1080p59.94", 1920, 1080, 1001, 60000, dl::kFieldDominanceProgressive},
      {kMode120p, "1080p120", 1920, 1080, 1000, 120000, dl::kFieldDominanceProgressive},
      {kMode2997i, "1080i59.94", 1920, 1080, 1001, 30000, dl::kFieldDominanceUpperFirst},
      {kModeNoRate, "broken", 1920, 1080, 1000, 25000, dl::kFieldDominanceProgressive, false, true},
  };
  card.configuration[kItemConnection] = {1};
  return card;
}

// A picture of `format` (bi-planar video range unless asked) with neutral
// samples.
inline std::shared_ptr<platform::PixelBuffer> bridgePicture(int width = 64, int height = 4,
                                                            platform::FourCharCode format = dl::fourCC("420v")) {
  // A failed creation becomes a null pointer, so the result can be passed on directly, as
  // scheduleFrames does.
  auto made = platform::PixelBuffer::create(format, width, height);
  if (!made) return nullptr;
  return std::move(*made);
}

// A full set of HDR10 static metadata: PQ transfer (eotf 2), Rec. 2020 primaries, D65 white and
// luminances in cd/m². All fields are filled, so a test can change one and compare.
inline QELHDRMetadata pqMetadata() {
  QELHDRMetadata hdr;
  hdr.eotf = 2;
  hdr.colorspace = dl::fourCC("2020");
  hdr.hasMasteringDisplay = true;
  hdr.redPrimaryX = 0.708, hdr.redPrimaryY = 0.292;
  hdr.greenPrimaryX = 0.17, hdr.greenPrimaryY = 0.797;
  hdr.bluePrimaryX = 0.131, hdr.bluePrimaryY = 0.046;
  hdr.whitePointX = 0.3127, hdr.whitePointY = 0.329;
  hdr.maxDisplayMasteringLuminance = 1000;
  hdr.minDisplayMasteringLuminance = 0.0001;
  hdr.maxContentLightLevel = 1000;
  hdr.maxFrameAverageLightLevel = 400;
  return hdr;
}

// Time in the scale of kMode25p, where a frame lasts 1000 ticks: frame 2 is due at ticks25(2000),
// or 0.08 s.
inline platform::MediaTime ticks25(std::int64_t ticks) { return {ticks, 25000}; }

class BridgeTest : public ::testing::Test {
 protected:
  std::shared_ptr<QELDeckLinkOutputDevice> open(dl::SimulatedDeviceDescription card = bridgeCard()) {
    // Each call adds another card and replaces the bridge. index then names the newest card, which
    // is the one configured reads.
    index = sim.addDevice(std::move(card));
    bridge = QELDeckLinkOutputDevice::create(QELDeckLinkDevice(sim.device(index)));
    return bridge;
  }

  void start(std::int64_t mode = kMode25p, std::uint32_t format = kV210) {
    // Opens the standard card only if there is no bridge yet, so a test that wants its own card
    // calls open first. A fatal assertion in this helper ends the helper alone, and the calling
    // test goes on.
    if (!bridge) open();
    const auto started = bridge->startPlayback(mode, format);
    ASSERT_TRUE(started.has_value()) << started.error().description;
  }

  // Schedules `count` new pictures in the next slots.
  void scheduleFrames(int count) {
    for (int i = 0; i < count; ++i) {
      // The invalid time leaves the choice of slot to the bridge.
      const auto scheduled = bridge->scheduleVideoFrame(bridgePicture(), platform::MediaTime::invalid());
      ASSERT_TRUE(scheduled.has_value()) << scheduled.error().description;
    }
  }

  void startClock() {
    // Only an error fails here; the value that comes back is not looked at.
    const auto started = bridge->startScheduledPlaybackIfReady();
    ASSERT_TRUE(started.has_value()) << started.error().description;
  }

  // "Call arguments" for the journal's calls of those names, in order.
  std::vector<std::string> calls(std::initializer_list<std::string_view> names) const {
    std::vector<std::string> lines;
    // The journal is the outer loop, so lines come in the order the calls were made, whatever the
    // order of the names. A call without arguments gives its bare name, with no space after it.
    for (const auto& entry : sim.journal()) {
      for (auto name : names) {
        if (entry.call == name)
          lines.push_back(entry.arguments.empty() ? entry.call : entry.call + " " + entry.arguments);
      }
    }
    return lines;
  }

  std::int64_t configured(dl::ItemId item) {
    // The result of GetInt is not checked. -1 remains if the item is left untouched, which tells
    // that case from a stored 0 or 1.
    std::int64_t value = -1;
    sim.device(index)->QueryConfiguration()->GetInt(item, value);
    return value;
  }

  // Declared before the bridge, so the bridge is destroyed first, while the simulation still
  // exists.
  dl::SimulatedDeckLink sim;
  std::size_t index = 0;
  std::shared_ptr<QELDeckLinkOutputDevice> bridge;
};

// Builds a whole error to compare with, so domain, code and text must all match.
inline BridgeError bridgeError(std::int64_t code, std::string_view text) {
  return {"QELDeckLink", code, std::string(text)};
}

// A four-character code given at run time.
inline std::uint32_t bridgeCode(std::string_view text) {
  // The first character ends up in the highest byte: "v210" gives 0x76323130. The cast stops
  // characters above 127 from spreading their sign into the other bytes. Text after the fourth
  // character is ignored, and shorter text is not padded.
  std::uint32_t code = 0;
  for (char c : text.substr(0, 4)) code = code << 8 | static_cast<unsigned char>(c);
  return code;
}

// The journal line of a timecode write of 1:2:3:frames.
inline std::string timecodeCall(std::string_view format, int frames, int flags) {
  // Frames are written without padding: frames 5 and flags 0 end the line in "1:2:3:5 0".
  return fmt::format("SetTimecodeFromComponents {:08x} 1:2:3:{} {}", bridgeCode(format), frames, flags);
}

}  // namespace qel::capture::bridge_test
