// End to end in one process: the system audio source on the test's own
// PulseAudio server feeds the audio pipeline as stereo Opus; decoding its
// units gives back the 997 Hz tone played into the default output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "capture/system_audio_source.hpp"
#include "codecs/opus_decoder_wrapper.hpp"
#include "services/streamer/audio_pipeline.hpp"
#include "streamer_audio_fakes.hpp"
#include "support/pulse_test_server.hpp"
#include "support/pulse_tone.hpp"

namespace qel::services {
namespace {

TEST(SystemAudioThroughOpus, ThePlayedToneComesBack) {
  const auto* server = test::PulseTestServer::shared();
  if (!server) GTEST_SKIP() << test::PulseTestServer::skipReason();
  ASSERT_TRUE(test::sharedOutputTone(server->serverString()));
  const auto backend = platform::audio::makePulseCaptureBackend(server->serverString());
  const auto source = std::make_shared<capture::SystemAudioSource>(48000, 2, backend);

  const core::AudioEncodingSettings settings{core::AudioFormat::opus, core::AudioChannelLayout::stereo, 48000, 128000,
                                             0.8};
  const auto pipeline = AudioPipeline::create(settings, std::make_shared<core::SessionDiagnostics>(), false);
  std::mutex unitsLock;
  std::vector<core::EncodedAudio> units;
  pipeline->setEncodedCallback([&](const core::EncodedAudio& unit) {
    std::lock_guard guard(unitsLock);
    units.push_back(unit);
  });
  ASSERT_TRUE(pipeline->start(source).has_value());
  // About a second of 20 ms units.
  const bool enough = test_audio::eventually(
      [&] {
        std::lock_guard guard(unitsLock);
        return units.size() >= 60;
      },
      std::chrono::seconds(15));
  pipeline->stop();
  ASSERT_TRUE(pipeline->waitUntilIdle(std::chrono::seconds(15)));
  ASSERT_TRUE(enough);

  const auto head = pipeline->opusHead();
  auto decoder = codecs::OpusDecoderWrapper::create(
      48000, 2, head ? std::optional<std::span<const std::uint8_t>>(*head) : std::nullopt);
  ASSERT_TRUE(decoder);
  // Each unit's left channel. On a loaded machine the tone's writer or the
  // monitor can fall behind and leave a unit short or silent; the checks
  // read the typical unit, so such gaps do not count against the codec.
  std::vector<std::vector<float>> lefts;
  std::lock_guard guard(unitsLock);
  // The first quarter second settles the capture and the codec.
  for (std::size_t i = 12; i < units.size(); ++i) {
    const auto decoded = (*decoder)->decode(units[i]);
    ASSERT_TRUE(decoded);
    const auto bytes = core::bytesOf(decoded->audioData);
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    auto& left = lefts.emplace_back();
    for (std::size_t k = 0; k + 1 < samples.size(); k += 2) left.push_back(samples[k]);
  }
  ASSERT_GE(lefts.size(), 40u);
  const auto median = [](std::vector<double> values) {
    std::ranges::nth_element(values, values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2));
    return values[values.size() / 2];
  };
  // Tone purity over 100 ms stretches (five units): fine enough a
  // resolution to tell 997 Hz from 900 and 1100 Hz.
  std::vector<double> purities;
  for (std::size_t first = 0; first + 5 <= lefts.size(); first += 5) {
    std::vector<float> stretch;
    for (std::size_t i = first; i < first + 5; ++i) stretch.insert(stretch.end(), lefts[i].begin(), lefts[i].end());
    const double atTone = test::goertzelPower(stretch, 997, 48000);
    purities.push_back(atTone / std::max({test::goertzelPower(stretch, 900, 48000),
                                          test::goertzelPower(stretch, 1100, 48000), 1e-30}));
  }
  EXPECT_GT(median(purities), 100);
  // Played at peak 0.5: Opus at 128 kb/s keeps the level within a decibel.
  std::vector<double> levels;
  for (const auto& left : lefts) levels.push_back(test::rmsOf(left));
  EXPECT_NEAR(20 * std::log10(median(levels) / (0.5 / std::sqrt(2.0))), 0.0, 1.0);
}

}  // namespace
}  // namespace qel::services
