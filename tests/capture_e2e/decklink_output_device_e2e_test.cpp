// Three DeckLink outputs at once on the simulator in real time: one card and
// a card of two sub-devices, each playing three seconds of pictures with a
// 5.1 programme mixed to the channels its card opened. What went on air is
// the mix of the source at the stream times it was given, and every card is
// free again afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "capture/decklink/decklink_output_ownership.hpp"
#include "capture/decklink_output_device.hpp"
#include "capture/decklink_pixel_format.hpp"
#include "capture/decklink_rational_cadence.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::capture::device_e2e {
namespace {

namespace dl = platform::decklink;
using namespace std::chrono_literals;

constexpr std::int64_t kMode = dl::fourCC("p360");
constexpr std::int64_t kDuration = 1001;
constexpr std::int64_t kTimescale = 60000;
constexpr int kBlocks = 180;  // three seconds of 59.94 frames
constexpr std::int64_t kSampleRate = 48000;
constexpr std::int64_t kSourceChannels = 6;

dl::SimulatedDeviceDescription card(std::string name, std::int64_t persistentID, std::optional<std::int64_t> sub,
                                    std::int64_t maximumAudio) {
  dl::SimulatedDeviceDescription description;
  description.displayName = std::move(name);
  description.persistentID = persistentID;
  description.subDeviceIndex = sub;
  description.subDeviceCount = sub ? 2 : 1;
  description.maximumAudioChannels = maximumAudio;
  description.modes = {{kMode, "640x360p59.94", 640, 360, kDuration, kTimescale, dl::kFieldDominanceProgressive}};
  return description;
}

DeckLinkOutputConfig config(bool stereoFallback) {
  return {.displayModeValue = kMode,
          .pixelFormat = DeckLinkPixelFormat::yuv10,
          .enableAudio = true,
          .audioSampleRate = kSampleRate,
          .audioChannelCount = kSourceChannels,
          .sourceAudioLayout = AudioChannelLayoutTag::mpeg51A,
          .allowStereoFallback = stereoFallback,
          .allowDiscreteAudioRouting = false,
          .enableHDRMetadata = false,
          .enableRec2020Output = false,
          .videoOutputConnection = 0,
          .colorTransform = DeckLinkOutputColorTransform::passthrough,
          .embeddedTimecodeMode = DeckLinkEmbeddedTimecodeMode::off};
}

// Sample `s` of channel `c`: a different tone on every channel.
float sourceSample(std::int64_t s, std::int64_t c) {
  return 0.4F * static_cast<float>(std::sin(0.001 * static_cast<double>(s) * static_cast<double>(c + 1) + c));
}

std::int32_t onAir(float sample) {
  return static_cast<std::int32_t>(std::llround(std::clamp(static_cast<double>(sample), -1.0, 1.0) * 2147483647.0));
}

TEST(DeckLinkOutputDeviceEndToEnd, ThreeOutputsPlayMixedAudioAtItsStreamTimes) {
  dl::SimulatedDeckLink sim;
  struct Output {
    std::size_t index;
    std::shared_ptr<DeckLinkOutputDevice> device;
    std::int64_t opened;
    std::string key;
  };
  // A stereo card, and a card of two sub-devices: one opens 8 channels, one
  // falls back to stereo.
  const std::vector<std::pair<dl::SimulatedDeviceDescription, bool>> cards{
      {card("Stereo", 1, std::nullopt, 2), true},
      {card("Duo (1)", 2, 0, 8), false},
      {card("Duo (2)", 2, 1, 2), true},
  };
  std::vector<Output> outputs;
  for (const auto& [description, fallback] : cards) {
    const auto index = sim.addDevice(description);
    const QELDeckLinkDevice deckLinkCard(sim.device(index));
    auto device = DeckLinkOutputDevice::create(config(fallback), deckLinkCard);
    const auto started = device->start();
    ASSERT_TRUE(started.has_value()) << description.displayName << ": " << started.error().description();
    outputs.push_back(
        {index, device, description.maximumAudioChannels.value_or(0), DeckLinkOutputDevice::deviceKey(deckLinkCard)});
  }

  // The whole programme's audio goes to the cards ahead of their clocks, a
  // frame's worth at a time at the frame's stream time.
  const DeckLinkRationalCadence cadence(kTimescale, kDuration);
  const std::int64_t totalSamples = cadence.sampleRange(kBlocks - 1, kSampleRate).second;
  std::vector<float> programme(static_cast<std::size_t>(totalSamples * kSourceChannels));
  for (std::int64_t s = 0; s < totalSamples; ++s)
    for (std::int64_t c = 0; c < kSourceChannels; ++c)
      programme[static_cast<std::size_t>(s * kSourceChannels + c)] = sourceSample(s, c);
  for (int k = 0; k < kBlocks; ++k) {
    const auto [start, end] = cadence.sampleRange(k, kSampleRate);
    const std::span<const std::uint8_t> bytes(
        reinterpret_cast<const std::uint8_t*>(programme.data() + start * kSourceChannels),
        static_cast<std::size_t>((end - start) * kSourceChannels) * sizeof(float));
    for (auto& output : outputs) {
      const auto written = output.device->scheduleAudio(bytes, end - start, start, kSampleRate, kSourceChannels,
                                                        AudioChannelLayoutTag::mpeg51A);
      ASSERT_TRUE(written.has_value()) << describe(written.error());
      ASSERT_EQ(*written, end - start);
    }
  }

  // Pictures from a small ring, so that no picture follows itself; frames
  // that miss their slot under load are skipped, as the player's are.
  std::vector<std::shared_ptr<platform::PixelBuffer>> ring;
  for (int i = 0; i < 4; ++i) ring.push_back(std::move(*platform::PixelBuffer::create(dl::fourCC("420v"), 640, 360)));
  std::vector<int> next(outputs.size(), 0);
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    for (; next[o] < 3; ++next[o]) {
      const auto scheduled = outputs[o].device->schedule(ring[static_cast<std::size_t>(next[o]) % ring.size()],
                                                         platform::MediaTime::invalid(), std::nullopt, {}, true);
      ASSERT_TRUE(scheduled.has_value()) << scheduled.error().description();
    }
  }
  sim.startRealTime();
  const auto programmeEnd = platform::MediaTime(kBlocks * kDuration + 6 * kDuration, kTimescale);
  const auto deadline = std::chrono::steady_clock::now() + 10s;  // a bound for a hang, not a timing
  for (bool playing = true; playing && std::chrono::steady_clock::now() < deadline;) {
    playing = false;
    for (std::size_t o = 0; o < outputs.size(); ++o) {
      auto& device = *outputs[o].device;
      const auto timing = device.hardwareTiming();
      if (!timing || timing->streamTime < programmeEnd) playing = true;
      if (device.statistics().buffered >= 4) continue;
      const auto& picture = ring[static_cast<std::size_t>(next[o]++) % ring.size()];
      const auto scheduled = device.schedule(picture, platform::MediaTime::invalid(), std::nullopt, {}, false);
      ASSERT_TRUE(scheduled.has_value()) << scheduled.error().description();
    }
    std::this_thread::sleep_for(2ms);
  }
  sim.stopRealTime();
  for (auto& output : outputs) {
    EXPECT_GE(output.device->statistics().scheduled, 3u);
    output.device->stop();
  }
  sim.waitForHotPlug();

  for (auto& output : outputs) {
    const auto mix = DeckLinkAudioMix::make(AudioChannelLayoutTag::mpeg51A, output.opened);
    ASSERT_TRUE(mix.has_value());
    const auto aired = sim.airedAudio(output.index);
    ASSERT_EQ(aired.size(), static_cast<std::size_t>(kBlocks)) << output.key;
    std::vector<float> mixed(static_cast<std::size_t>(output.opened));
    std::int64_t worst = 0;
    for (int k = 0; k < kBlocks; ++k) {
      const auto [start, end] = cadence.sampleRange(k, kSampleRate);
      const auto found = aired.find(start);
      ASSERT_NE(found, aired.end()) << output.key << " block " << k;
      ASSERT_EQ(found->second.size(), static_cast<std::size_t>((end - start) * output.opened));
      for (std::int64_t s = start; s < end; ++s) {
        mix->apply(std::span(programme).subspan(static_cast<std::size_t>(s * kSourceChannels), kSourceChannels), mixed);
        for (std::int64_t c = 0; c < output.opened; ++c) {
          const auto got = found->second[static_cast<std::size_t>((s - start) * output.opened + c)];
          worst = std::max(worst, std::abs(std::int64_t{got} - onAir(mixed[static_cast<std::size_t>(c)])));
        }
      }
    }
    EXPECT_LE(worst, 1) << output.key;
  }

  // Every claim was given back.
  const auto someone = platform::Uuid::generate();
  for (const auto& output : outputs) {
    EXPECT_TRUE(DeckLinkOutputOwnership::shared().claim(output.key, someone)) << output.key;
    DeckLinkOutputOwnership::shared().release(output.key, someone);
  }
  EXPECT_EQ(outputs[1].key, "decklink:2");
  EXPECT_EQ(outputs[2].key, "decklink:2/1");
}

}  // namespace
}  // namespace qel::capture::device_e2e
