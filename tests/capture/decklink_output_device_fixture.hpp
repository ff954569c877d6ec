// DeckLink output devices over simulated cards on the virtual clock: a
// configuration every test starts from, the card's log lines, and float
// audio as the device takes it.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture/decklink_output_device.hpp"
#include "capture/decklink_pixel_format.hpp"
#include "decklink_output_bridge_fixture.hpp"
#include "platform/runtime/log.hpp"

namespace qel::capture::device_test {

namespace dl = platform::decklink;
using bridge_test::kMode25p;

inline constexpr dl::ItemId kItemRec2020 = dl::fourCC("rec2");
inline constexpr dl::ItemId kItemMaxAudioChannels = dl::fourCC("mach");

// 1080p25 v210 on the card's own connector, no audio, no HDR, no timecode.
inline DeckLinkOutputConfig outputConfig() {
  return {.displayModeValue = kMode25p,
          .pixelFormat = DeckLinkPixelFormat::yuv10,
          .enableAudio = false,
          .audioSampleRate = 48000,
          .audioChannelCount = 2,
          .sourceAudioLayout = std::nullopt,
          .allowStereoFallback = false,
          .allowDiscreteAudioRouting = false,
          .enableHDRMetadata = false,
          .enableRec2020Output = false,
          .videoOutputConnection = 0,
          .colorTransform = DeckLinkOutputColorTransform::passthrough,
          .embeddedTimecodeMode = DeckLinkEmbeddedTimecodeMode::off};
}

// Builds on outputConfig(), so the 48000 Hz rate and everything not about audio stay as there. A
// channel count above what the card offers together with stereoFallback false is how a test
// provokes an audio refusal.
inline DeckLinkOutputConfig audioConfig(std::int64_t channels, std::optional<AudioChannelLayoutTag> layout,
                                        bool stereoFallback) {
  auto config = outputConfig();
  config.enableAudio = true;
  config.audioChannelCount = channels;
  config.sourceAudioLayout = layout;
  config.allowStereoFallback = stereoFallback;
  return config;
}

// The bridge tests' card, taking Rec.2020, with `maximumAudio` channels.
inline dl::SimulatedDeviceDescription outputCard(std::int64_t maximumAudio = 16) {
  auto card = bridge_test::bridgeCard();
  // The entry has to exist with a plain value, because tests reach into it afterwards and set its
  // fails flag to make the card refuse the switch.
  card.configuration[kItemRec2020] = {0};
  card.maximumAudioChannels = maximumAudio;
  return card;
}

// Copies the floats bit for bit in the machine's own byte order, four bytes a sample, so two
// samples give eight bytes.
inline std::vector<std::uint8_t> audioBytes(const std::vector<float>& samples) {
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// The lines of one logger while the capture lives.
class LogCapture {
 public:
  // The logger is shared by name with the code under test, so both its sink list and its level are
  // changed here and put back by the destructor.
  explicit LogCapture(const char* name = "qel.capture.decklink.output") : logger_(platform::logger(name)) {
    logger_->sinks().push_back(sink_);
    previous_ = logger_->level();
    // Lowered to debug so that lines below the logger's usual level are captured too.
    logger_->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    // Compares pointers, so just this capture's sink goes and sinks added by others stay.
    std::erase(logger_->sinks(), sink_);
    logger_->set_level(previous_);
  }
  // A copy would share the sink, and the first of the two to be destroyed would take it off the
  // logger while the other still reads from it.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return texts(); }
  bool contains(std::string_view text) const {
    const auto all = texts();
    return std::ranges::any_of(all, [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

 private:
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    // Reads the raw payload, so the texts carry no timestamp or level prefix and tests can compare
    // the bare message.
    for (const auto& message : sink_->last_raw()) out.emplace_back(message.payload.begin(), message.payload.end());
    return out;
  }

  std::shared_ptr<spdlog::logger> logger_;
  // Holds the last 64 messages. A 65th pushes out the oldest, so a test that logs more can no
  // longer find its first lines.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  spdlog::level::level_enum previous_ = spdlog::level::info;
};

// Each test gets its own simulator, so the first card added has index 0, which some tests use
// directly.
class OutputDeviceTest : public ::testing::Test {
 protected:
  std::shared_ptr<DeckLinkOutputDevice> make(DeckLinkOutputConfig config = outputConfig(),
                                             dl::SimulatedDeviceDescription card = outputCard()) {
    const auto index = sim.addDevice(std::move(card));
    return DeckLinkOutputDevice::create(std::move(config), QELDeckLinkDevice(sim.device(index)));
  }

  std::shared_ptr<DeckLinkOutputDevice> started(DeckLinkOutputConfig config = outputConfig(),
                                                dl::SimulatedDeviceDescription card = outputCard()) {
    auto device = make(std::move(config), std::move(card));
    const auto result = device->start();
    // The message after << is evaluated just when the check fails, so error() is not read on a
    // successful start. A failure is recorded but the device is still returned.
    EXPECT_TRUE(result.has_value()) << result.error().description();
    return device;
  }

  std::vector<std::string> calls(std::string_view name) const {
    std::vector<std::string> lines;
    for (const auto& entry : sim.callsNamed(name)) lines.push_back(entry.arguments);
    return lines;
  }

  // Declared before the simulator, so it is destroyed after it and still captures what is logged
  // while the simulated cards go away.
  LogCapture log;
  dl::SimulatedDeckLink sim;
};

}  // namespace qel::capture::device_test
